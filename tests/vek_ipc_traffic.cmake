# Frames on the wire: a live loopback capture decoded by the Wireshark
# dissector (tools/wireshark/vek_ipc.lua), and vek-ipc tap between a client
# of the library and a listener (tests/vek_ipc/traffic.sh).
if(VEK_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/vek-ipc/CMakeLists.txt)
  add_executable(vek_ipc_traffic vek_ipc/traffic.cpp)
  target_link_libraries(vek_ipc_traffic PRIVATE vek_linux_common vek_base_standin vek_peer)
endif()
