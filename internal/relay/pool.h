// The relay's step sizes and its pools of copy buffers and splice pipes. Not part of the
// package's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/relay/relay.h"

namespace ferrox::relay::detail {

// Bytes per system call decide bulk speed; below ~128 KiB a large share of it is lost.
inline constexpr std::size_t kBufferSize = 128 * 1024;

// A read that fills the whole buffer (more was waiting than one copy takes) makes a direction
// splice its next reads, unless its loop has time to spare; a smaller one makes it copy.
// Copying serves the peers better whenever the gateway can afford it: with a core of its own
// it moved 1.1-1.4 times what splicing did at 16 and 64 KiB writes, while splicing took
// bytes in large bursts that left its core partly idle. A gateway that falls behind (no time
// to spare) splices and saves the two copies when CPU is what it lacks. Copying also costs
// the kernel less than a pipe for a few bytes (ping-pong, short exchanges).
inline constexpr std::size_t kSpliceFrom = kBufferSize;

// A kBufferSize buffer from this thread's pool; allocates only when the pool is empty.
uint8_t* takeBuffer();
void giveBuffer(uint8_t* buf);

// A large pipe from this thread's pool, or a new one within the process's pipe budget; false
// when none can be had (budget spent, out of descriptors, or the kernel refuses the size).
bool takePipe(Pipe& p);
// Returns a pipe taken by takePipe. Only an empty pipe is kept: bytes left in one by a failed
// direction would otherwise reach the next connection that takes it.
void givePipe(Pipe& p, bool empty);

// "read: connection reset by peer" and the like, from an errno value.
errors::Error socketError(std::string_view op, int err);

}  // namespace ferrox::relay::detail
