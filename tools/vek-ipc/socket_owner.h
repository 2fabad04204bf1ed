// Who holds a socket path: found without connecting to it, so that a live
// listener there logs no connection of ours.
#pragma once

#include <string>

namespace vek_ipc {

// "another listener is active at PATH (pid P uid U)" when the system lists a
// listening socket bound at path (a listener in another network namespace
// is not in the list); empty otherwise.
std::string live_listener_at(const std::string &path);

// Why a path was refused for a listening socket, naming its owner: a live
// listener's pid and uid, or the uid that owns the file in the way.  Empty
// when the path shows nothing to refuse (any more).
std::string refusal_of(const std::string &path);

}  // namespace vek_ipc
