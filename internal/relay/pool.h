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
// splice its next reads; a smaller one makes it copy. A gateway that keeps up with its flow
// finds less than a buffer at each wake-up, and copying it serves the peers better: on a core
// of its own, a relay that spliced from 32 KiB up moved up to a third less than one copying,
// while its core sat partly idle. A gateway that falls behind finds more, and splicing it
// saves the two copies when CPU is what it lacks.
// Copying also costs the kernel less than a pipe for a few bytes (ping-pong, short exchanges).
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
