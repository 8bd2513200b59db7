# Runs after JUCE's LV2 helper has written the bundle's description (cmake -P, BUNDLE=<folder>).
# JUCE 7.0.5 names every audio port "Audio Out N" even where its port group is named, so a host
# that lists ports (Ardour, jalv, Carla) shows twelve anonymous outputs. Each port is renamed
# after its group and channel ("Drums L", "Drums R"). The helper also lists one preset with an
# empty name that stands for no settings at all; it is left out so hosts offer no blank preset.
cmake_minimum_required (VERSION 3.22)

if (NOT BUNDLE OR NOT EXISTS "${BUNDLE}/dsp.ttl" OR NOT EXISTS "${BUNDLE}/manifest.ttl")
    message (FATAL_ERROR "lv2-describe-ports: no LV2 description in '${BUNDLE}'")
endif ()

# Turtle's ';' would split CMake's lists: it stands aside as @SEMI@ while the text is edited.
file (READ "${BUNDLE}/dsp.ttl" dsp)
string (REPLACE ";" "@SEMI@" dsp "${dsp}")

# Group symbol -> group name, from the group blocks ("plug:output_group_2 ... lv2:name "Drums" .").
string (REGEX MATCHALL "plug:[a-z_]+[0-9]+\n[^.]*lv2:name \"[^\"]*\"" groups "${dsp}")
foreach (group IN LISTS groups)
    string (REGEX MATCH "^plug:([a-z_]+[0-9]+)" _ "${group}")
    set (symbol "${CMAKE_MATCH_1}")
    string (REGEX MATCH "lv2:name \"([^\"]*)\"" _ "${group}")
    set (name_${symbol} "${CMAKE_MATCH_1}")
endforeach ()

# Each audio port block ([ ... ]): its name, its group, then its designation (left, right, ...).
set (renamed 0)
set (pattern "lv2:name \"Audio (In|Out) [0-9]+\" @SEMI@\n\t\tpg:group plug:([a-z_]+[0-9]+) @SEMI@[^]]*port-groups#([a-zA-Z]+)>")
string (REGEX MATCHALL "${pattern}" ports "${dsp}")
foreach (port IN LISTS ports)
    string (REGEX MATCH "${pattern}" _ "${port}")
    set (symbol "${CMAKE_MATCH_2}")
    set (designation "${CMAKE_MATCH_3}")
    if (NOT DEFINED name_${symbol})
        message (FATAL_ERROR "lv2-describe-ports: port group ${symbol} has no name")
    endif ()
    if (designation STREQUAL "left")
        set (channel "L")
    elseif (designation STREQUAL "right")
        set (channel "R")
    else ()
        set (channel "${designation}")
    endif ()
    string (REGEX REPLACE "^lv2:name \"Audio (In|Out) [0-9]+\"" "lv2:name \"${name_${symbol}} ${channel}\"" new_port "${port}")
    string (REPLACE "${port}" "${new_port}" dsp "${dsp}")
    math (EXPR renamed "${renamed} + 1")
endforeach ()

if (renamed EQUAL 0)
    message (FATAL_ERROR "lv2-describe-ports: no audio ports found to name in ${BUNDLE}/dsp.ttl")
endif ()
if (dsp MATCHES "lv2:name \"Audio (In|Out) [0-9]+\"")
    message (FATAL_ERROR "lv2-describe-ports: an audio port was left unnamed in ${BUNDLE}/dsp.ttl")
endif ()
string (REPLACE "@SEMI@" ";" dsp "${dsp}")
file (WRITE "${BUNDLE}/dsp.ttl" "${dsp}")

file (READ "${BUNDLE}/manifest.ttl" manifest)
string (REGEX REPLACE "<[^>\n]*:preset[0-9]+>\n\ta pset:Preset [^\n]*\n[^\n]*\n\trdfs:label \"\" [^\n]*\n[^\n]*\n\n?" "" manifest "${manifest}")
file (WRITE "${BUNDLE}/manifest.ttl" "${manifest}")
