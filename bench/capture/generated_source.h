#pragma once

// A camera source that keeps up with hundreds of readers: our own RTSP server
// with one stream per camera ("/g<i>"), fed from memory by a pacing thread
// with an H.264 clip (Annex B, an access-unit delimiter before every frame)
// looped at its frame rate and, when given, an AAC clip (ADTS) looped at its
// sample rate beside it, each packet a whole frame (RFC 3640 AAC-hbr). Run in
// a process of its own (RunGeneratedSource) so that its CPU is not counted as
// the recorder's.

#include <string>

namespace capturebench {

// Serves `cameras` streams of the clips at `fps` on 127.0.0.1, prints
// "READY <port>" and serves until standard input closes; an empty `audioPath`
// serves video only. Returns the exit code.
int RunGeneratedSource(const std::string& videoPath, const std::string& audioPath, int cameras,
                       int fps);

}  // namespace capturebench
