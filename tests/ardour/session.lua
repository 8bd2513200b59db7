-- Runs inside ardour7-lua on the Dummy backend. MVX_STEP=record: a fresh 48 kHz session with
-- the plug-in on a MIDI track, its outputs on tracks of their own, a few seconds recorded in
-- real time, then saved. MVX_STEP=reopen: the saved session loaded again in a new process,
-- rolled for a while so the plug-in can reconnect, and what it reports written out.
local dir = os.getenv ("MVX_SESSION_DIR")
local work = os.getenv ("MVX_WORK")
local step = os.getenv ("MVX_STEP")
local kind = os.getenv ("MVX_TYPE") == "vst3" and ARDOUR.PluginType.VST3 or ARDOUR.PluginType.LV2
local tempo = tonumber (os.getenv ("MVX_TEMPO"))
local lanes = { "Main", "Drums", "Loops A", "Loops B", "One Shots", "FX" }

local function now ()
	local f = io.popen ("date +%s.%N")
	local t = tonumber (f:read ("*l"))
	f:close ()
	return t
end

local function sleep (seconds)
	os.execute ("sleep " .. seconds)
end

local function note (text)
	local f = assert (io.open (work .. "/ardour-" .. step .. ".txt", "a"))
	f:write (text .. "\n")
	f:close ()
	print ("ardour: " .. text)
end

-- The phone-sim log gets its first Hello once the plug-in has connected.
local function connected ()
	local f = io.open (work .. "/phone.log", "r")
	if not f then return false end
	local text = f:read ("*a")
	f:close ()
	return text:find ('"name": "Hello"', 1, true) ~= nil
end

-- What the plug-in reports as its latency, as Ardour sees it.
local function latency (route)
	local insert = route:nth_plugin (0):to_insert ()
	for _, get in ipairs ({ function () return insert:signal_latency () end,
	                        function () return insert:plugin (0):signal_latency () end,
	                        function () return route:signal_latency () end }) do
		local ok, value = pcall (get)
		if ok and value then return value end
	end
	return -1
end

local function wait_connected (since)
	for _ = 1, 200 do
		if connected () then
			note (string.format ("connected %.2f s after the session loaded", now () - since))
			return true
		end
		sleep (0.05)
	end
	note ("not connected within 10 s")
	return false
end

AudioEngine:set_backend ("None (Dummy)", "", "")

if step == "record" then
	local start = now ()
	assert (create_session (dir, "bridge", 48000), "could not create the session")

	-- The session's tempo, which the plug-in passes to the phone.
	local map = Temporal.TempoMap.fetch_writable ()
	map:set_tempo (Temporal.Tempo (tempo, tempo, 4), Temporal.timepos_t (0))
	Temporal.TempoMap.update (map)

	local info = ARDOUR.LuaAPI.new_plugin_info (os.getenv ("MVX_PLUGIN"), kind)
	assert (not info:isnil (), "Ardour does not find the plug-in")
	local midi = ARDOUR.DataType ("midi")
	local bridge = Session:new_midi_track (ARDOUR.ChanCount (midi, 1), ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), false,
		info, nil, nil, 1, "Bridge", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front ()
	assert (bridge:output ():n_ports ():n_audio () == 12, "the plug-in's track has " .. bridge:output ():n_ports ():n_audio () .. " audio outputs")
	local loaded = now ()
	note ("plug-in loaded " .. string.format ("%.2f s", loaded - start) .. " into the session")

	local tracks = {}
	for i, name in ipairs (lanes) do
		tracks[i] = Session:new_audio_track (2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
	end
	local notes = Session:new_midi_track (ARDOUR.ChanCount (midi, 1), ARDOUR.ChanCount (midi, 1), false,
		ARDOUR.PluginInfo (), nil, nil, 1, "Phone MIDI", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front ()

	-- Let Ardour's own auto-connect finish before re-patching, then route each output pair to
	-- its track. With more than two outputs Ardour's panner would mix the buses: bypass it.
	sleep (1.5)
	bridge:panner_shell ():set_bypassed (true)
	for i, track in ipairs (tracks) do
		track:input ():disconnect_all (nil)
		for ch = 0, 1 do
			assert (track:input ():audio (ch):connect (bridge:output ():audio (2 * (i - 1) + ch):name ()) == 0, "could not route " .. lanes[i])
		end
	end
	notes:input ():disconnect_all (nil)
	assert (notes:input ():midi (0):connect (bridge:output ():midi (0):name ()) == 0, "could not route the plug-in's MIDI")

	wait_connected (loaded)
	note ("latency " .. latency (bridge) .. " samples")

	for _, track in ipairs (tracks) do
		track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
	end
	notes:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
	Session:maybe_enable_record (false)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	sleep (tonumber (os.getenv ("MVX_SECONDS")))
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	sleep (1.5)
	note ("recorded")
	Session:save_state ("", false, false, false, false, false)
	close_session ()
else
	local start = now ()
	assert (load_session (dir, "bridge"), "could not load the session")
	local bridge = Session:route_by_name ("Bridge")
	assert (not bridge:isnil (), "no Bridge track after reopening")
	wait_connected (start)
	note ("latency " .. latency (bridge) .. " samples")
	Session:save_state ("", false, false, false, false, false)
	close_session ()
end
