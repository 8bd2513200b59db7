/*
 * Keeps one process-wide list of owner and phone pairs behind a single mutex: hold replaces an
 * owner's entry or appends one, release removes it, and heldByOther scans for the same phone under
 * any other owner.
 */
#include "PhoneClaims.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace phoneclaims
{
namespace
{
    struct Claims
    {
        std::mutex lock;
        // At most one entry per owner, since hold overwrites an existing one instead of appending.
        std::vector<std::pair<const void*, mvxbridge::Phone>> held;
    };

    Claims& claims()
    {
        // Built on first use, so every caller shares one list.
        static Claims instance;
        return instance;
    }
} // namespace

void hold (const void* owner, const mvxbridge::Phone& phone)
{
    auto& c = claims();
    const std::lock_guard lock (c.lock);
    for (auto& claim : c.held)
        if (claim.first == owner)
        {
            claim.second = phone;
            return;
        }
    c.held.emplace_back (owner, phone);
}

void release (const void* owner)
{
    auto& c = claims();
    const std::lock_guard lock (c.lock);
    // Removes nothing when the owner holds no entry.
    c.held.erase (std::remove_if (c.held.begin(), c.held.end(), [owner] (const auto& claim)
                                  { return claim.first == owner; }),
                  c.held.end());
}

bool heldByOther (const void* owner, const mvxbridge::Phone& phone)
{
    auto& c = claims();
    const std::lock_guard lock (c.lock);
    return std::any_of (c.held.begin(), c.held.end(), [&] (const auto& claim)
                        { return claim.first != owner && claim.second == phone; });
}
} // namespace phoneclaims
