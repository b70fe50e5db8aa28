#pragma once
// The worker's side of a session: one file, one LocalDecoder. The worker
// maps the file it is handed, answers its metadata and description, then
// serves unpacking, the embedded picture and LibRaw's development until the
// decoder closes its end. The unpacked mosaic and the developed picture go
// back in sealed memfds, which the decoder maps rather than copies.

namespace lumivane::raw::helper {

/// Runs one session on `socket` until its peer closes it: the worker's body.
void serve_session(int socket);

}  // namespace lumivane::raw::helper
