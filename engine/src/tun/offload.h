// Pure code over the packets an offloading TUN device hands over and takes: the virtio-net header that
// prefixes them on Linux, cutting a TCP super-segment into packets a tunnel of a smaller MTU carries,
// completing a partial checksum, and merging in-order TCP packets of one flow into a super-segment.
// No I/O and no allocation; compiled on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tun/tun_device.h"

namespace corvex::tun {

// The largest packet an offloading device moves (IPv4's total length; the kernel's GSO limit of 64 KiB
// includes the headers, so an IPv6 super-segment stays below it too). Read buffers need this size.
inline constexpr size_t kMaxOffloadPacket = 65535;

// Bytes of the virtio-net header (struct virtio_net_hdr, little-endian fields) before every packet.
inline constexpr size_t kVirtioHeaderSize = 10;

// Reads the header in front of `packet` into `off`. False for what the caller should drop: a GSO kind
// this code cannot cut, a TCP super-segment whose IP version or headers do not match it. The kernel's
// hdr_len can be the whole first packet on a forwarding path, so hdr_len is taken from the TCP header.
bool DecodeVirtioHeader(const uint8_t* header, std::span<const uint8_t> packet, Offload* off);
// Writes the header that describes a packet to the kernel.
void EncodeVirtioHeader(const Offload& off, uint8_t* header);

// Cuts `packet` (a TCP super-segment over IPv4 or IPv6 as `off` describes it) into plain packets of at
// most off.gso_size payload bytes, packet i into out[i] with its length in sizes[i], every IP and TCP
// checksum complete; the IPv4 id counts up from the first packet's, FIN and PSH stay on the last and
// CWR on the first. A packet with gso kNone is copied into out[0] with its checksum completed. Returns
// the number of packets; 0 when the packet is malformed or out/sizes are too few or too small.
size_t SplitSegments(std::span<const uint8_t> packet, const Offload& off, std::span<const std::span<uint8_t>> out,
                     std::span<size_t> sizes);

// Completes a partial checksum (off.needs_csum) in place: the field holds the pseudo-header sum, the
// rest is summed from csum_start. True when done or nothing was to do; false when the offsets lie outside.
bool CompleteChecksum(std::span<uint8_t> packet, const Offload& off);

// Appends TCP packet `next` to `buf[0, *size)` when it continues the same flow there in order (same
// addresses, ports, ACK, options and IP header fields, sequence number right after, no more than the
// first packet's payload, the total within kMaxOffloadPacket and buf); `buf` then holds a super-segment
// that `off` describes, with a partial checksum for the device to complete. The first packet starts
// with `off` of gso kNone. Packets whose checksums do not verify, or that carry SYN, FIN, RST, URG or
// ECN flags are never merged (PSH may end a super-segment). True when `next` was appended.
bool Coalesce(std::span<uint8_t> buf, size_t* size, Offload* off, std::span<const uint8_t> next);

}  // namespace corvex::tun
