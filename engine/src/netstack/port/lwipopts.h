/* lwIP's compile-time options for the engine, on Linux and Windows alike (scripts/lwip builds Debian's
 * lwIP source with this file in place of Debian's own). Structure sizes follow these options, so the
 * engine compiles against the copy installed with the library it links, never against another.
 *
 * The engine drives lwIP through its raw API only: the tcpip thread runs the timers and the packets
 * Netstack::Input queues (one callback message per batch, as tcpip_callback would post it), and every
 * other raw-API call holds the core lock (LOCK_TCPIP_CORE). Sockets, netconn and lwIP's own interfaces
 * stay out. */
#ifndef ZT_LWIPOPTS_H
#define ZT_LWIPOPTS_H

/* Threads: lwIP's tcpip thread plus callers that take the core lock. Input is not locked by lwIP
 * (LWIP_TCPIP_CORE_LOCKING_INPUT 0): the WireGuard device hands packets over while holding its own
 * lock, which lwIP's output path takes in turn, so input must never wait for the core lock. */
#define NO_SYS 0
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* Pools come from the C library (memp and pbufs alike): a connection's buffers grow with its windows
 * and go when it is idle, and no fixed pool of pcbs, segments or pbufs caps the number of connections
 * or fails a full window with ERR_MEM. lwIP's MEMP_NUM_ and PBUF_POOL_ counts have no effect then; what
 * bounds a connection is its windows and TCP_SND_QUEUELEN. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#define MEM_ALIGNMENT 8

/* Windows a tunnel needs: 1 MiB each way, with window scaling (2^5: 1 MiB >> 5 fits the 16-bit field).
 * At a few Gbit/s and a round trip of a millisecond through the relay that covers the path; Debian's
 * build stops at 64 KiB, which caps a connection at 64 KiB per round trip. */
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
/* A reader taking data sends no ACK of its own until it has opened a quarter of the window: the ACKs of
 * arriving segments carry the window anyway, and an ACK per read costs a seal and a datagram each. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
/* Segments (each with its pbuf) for a full send buffer written in small pieces. The low-water marks
 * only have to pass lwIP's checks: the engine refills the buffer on every acknowledgement. */
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
/* Out-of-order segments are kept (up to the window) and reported with SACK, so one lost datagram on
 * the tunnel costs one retransmission rather than the rest of the window. */
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define LWIP_TCP_KEEPALIVE 1
/* SOF_REUSEADDR: a restarted engine binds its listeners again while connections of the one before wait out
 * TIME_WAIT. */
#define SO_REUSE 1
/* Outgoing packets reach the WireGuard device whole, one buffer each. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_CHECKSUM_ON_COPY 1

/* Local ports lwIP picks for connections and sockets of the endpoint's address: 0xC000-0xFFFF, stated
 * here rather than left to lwIP's default. The engine's packet translator, which maps flows onto the
 * same tunnel address, keeps out of this range, so a translated flow never meets one of lwIP's own. */
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define TCP_LOCAL_PORT_RANGE_START 0xc000
#define TCP_LOCAL_PORT_RANGE_END 0xffff
#define TCP_ENSURE_LOCAL_PORT_RANGE(port) \
  ((u16_t)(((port) & (u16_t)~TCP_LOCAL_PORT_RANGE_START) + TCP_LOCAL_PORT_RANGE_START))
#define UDP_LOCAL_PORT_RANGE_START 0xc000
#define UDP_LOCAL_PORT_RANGE_END 0xffff
#define UDP_ENSURE_LOCAL_PORT_RANGE(port) \
  ((u16_t)(((port) & (u16_t)~UDP_LOCAL_PORT_RANGE_START) + UDP_LOCAL_PORT_RANGE_START))

/* Protocols: IP interfaces without a link layer. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_RAW 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IGMP 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_NUM_ADDRESSES 6
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

/* errno from the C library (on MinGW errno is a macro, so <errno.h> is included directly). */
#define LWIP_ERRNO_STDINCLUDE 1
/* A wrong argument fails that call instead of the process. */
#define LWIP_NOASSERT_ON_ERROR 1

/* The core lock and its checks, implemented by Debian's port (port/sys_arch.c on pthreads). */
void sys_check_core_locking(void);
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
void sys_mark_tcpip_thread(void);
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
void sys_lock_tcpip_core(void);
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
void sys_unlock_tcpip_core(void);
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()

#endif /* ZT_LWIPOPTS_H */
