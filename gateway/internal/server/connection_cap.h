// The cap on the gateway listener's open connections, drawn from the
// process's limit on open descriptors.
//
//   server::ServerOptions options;
//   options.max_connections = server::ConnectionCap(server::RaiseDescriptorLimit());
//
// Every open connection holds one descriptor, and the rest of the process
// needs descriptors too: above all its calls to the panel, made on behalf
// of connections already open. The one that matters most is the re-check
// of an agent before each request and console opening: when it fails, the
// agent's session is dropped. Each connection causes at most one re-check
// at a time, so the reserve kept out of the listener's reach is as large as
// the cap itself, plus 256 for the rest (the log, the io reactor, the
// signal pipe, the panel clients' idle connections, the completion
// deliveries, up to 64 refusals in progress):
//
//   cap = (limit - 256) / 2, at least 32 and at most 4096
//
// With the usual soft limit of 1,024 that is 384 connections; 4,096 (room
// for about a thousand agents with their consoles and requests) from a
// limit of 8,448 on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::gateway::server {

inline constexpr uint64_t kFixedDescriptorReserve = 256;
inline constexpr size_t kMaxListenerConnections = 4096;
inline constexpr size_t kMinListenerConnections = 32;

// The cap for a process allowed `descriptor_limit` open descriptors.
size_t ConnectionCap(uint64_t descriptor_limit);

// Raises the soft limit on open descriptors to the hard limit, and gives the
// soft limit in force afterwards.
uint64_t RaiseDescriptorLimit();

}  // namespace zarn::gateway::server
