// The cap on the gateway listener's open connections, drawn from the
// process's limit on open descriptors.
//
//   server::ServerOptions options;
//   options.max_connections = server::ConnectionCap(server::RaiseDescriptorLimit());
//
// Every open connection holds one descriptor. The rest of the process needs
// descriptors too, above all for its calls to the panel, which go out on
// behalf of connections already open: the re-check of an agent before each
// request, up to 8 completion deliveries per agent, the console checks. A
// listener that could take every descriptor would let a flood of idle
// connections cut those calls and so drop connected agents. So a reserve of
// a quarter of the limit, at least 256, is kept out of the listener's reach;
// the listener takes the rest, at most 4096 (room for about a thousand
// agents with their consoles and requests), and at least 32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::gateway::server {

inline constexpr uint64_t kMinDescriptorReserve = 256;
inline constexpr size_t kMaxListenerConnections = 4096;
inline constexpr size_t kMinListenerConnections = 32;

// The cap for a process allowed `descriptor_limit` open descriptors.
size_t ConnectionCap(uint64_t descriptor_limit);

// Raises the soft limit on open descriptors to the hard limit, and gives the
// soft limit in force afterwards.
uint64_t RaiseDescriptorLimit();

}  // namespace zarn::gateway::server
