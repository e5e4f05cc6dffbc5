# Engine parsers of outside input: the configuration document, HTTP proxy requests, SOCKS5.
foreach(name engine_options engine_http_proxy engine_socks5)
  zt_fuzz_target(${name} ${CMAKE_CURRENT_SOURCE_DIR}/engine/${name}.cpp corvex)
  zt_fuzz_engine_internals(${name})
endforeach()
