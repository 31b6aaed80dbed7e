// Opening anew what a descriptor of this process holds, for the layer's
// typed opens: a name is held as O_PATH (which acts on nothing), its type
// read there, and only then is the file itself opened, through the kernel's
// link to that very descriptor in the process's descriptor folder, never by
// name again.
#pragma once

namespace zb::os {

// Opens the file the descriptor `held` of this process holds, with `flags`
// (an open's access and status flags, no O_CREAT) and always O_NOCTTY,
// O_NONBLOCK and O_CLOEXEC: the file held, whatever stands at its name now.
// Only for a descriptor already typed (a regular file or a folder). The descriptor folder
// (/proc/self/fd) is held open once per process, so a reopen looks up one name; a forked child
// never uses its parent's (its copy names the parent's table, where the number is another file):
// the folder's number lives in a page the kernel empties in every child that does not share this
// memory, made with fork handlers or without (_Fork, a raw clone), and the fork service's child
// step closes the copy. Where the first thread has ended (its folder is empty), through
// /proc/thread-self/fd. A descriptor, or -1 and errno.
int ReopenDescriptor(int held, int flags);

}  // namespace zb::os
