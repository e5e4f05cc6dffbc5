# WireGuard datagrams from the network and IP packets from the tunnel into lwIP.
foreach(name wireguard_message wireguard_lwip_input)
  zt_fuzz_target(${name} ${CMAKE_CURRENT_SOURCE_DIR}/wireguard/${name}.cpp corvex_wireguard corvex_netstack)
  zt_fuzz_engine_internals(${name})
endforeach()
