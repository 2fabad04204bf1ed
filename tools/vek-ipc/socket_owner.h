// Who holds a socket path, for the one line that refuses it.
#pragma once

#include <string>

namespace vek_ipc {

// "another listener is active at PATH (pid P uid U)" when a listener answers
// at path, from the credentials of a connection to it (which that listener
// sees open and close); empty otherwise.  A socket file is bound under a
// name of its own and then renamed onto its path, so the system's list of
// sockets does not show the path: only a connection finds its listener.
std::string live_listener_at(const std::string &path);

// Why a path was refused for a listening socket, naming its owner: a live
// listener's pid and uid, or the uid that owns the file in the way.  Empty
// when the path shows nothing to refuse (any more).
std::string refusal_of(const std::string &path);

}  // namespace vek_ipc
