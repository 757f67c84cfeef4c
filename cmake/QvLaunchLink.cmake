# Programs that start on every job launch (Quorv_starter, qvcheckpriv) spend most of their
# start-up in the dynamic loader: mapping, relocating and faulting in a dozen shared objects
# (libstdc++, libtirpc and the Kerberos libraries it pulls in, MUNGE, gdbm). When the static
# archives are installed, such a program carries the C++ runtime and those libraries itself
# and only the C library stays shared. Sanitizer and fuzzing builds keep the shared libraries:
# their runtimes replace the allocator and must see every allocation.
#
# qv_launch_libs(<out>): the QV_LIBS link list with the static archives in place of the
#   shared libraries where that applies, QV_LIBS unchanged otherwise.
# qv_launch_link(<target>): the link options that go with it.
# qv_launch_link_static(<target>): a program that needs nothing of the C library that loads
#   modules at run time (no name-service lookups) is linked wholly static, C library
#   included: its exec then maps one image and runs no dynamic loader at all.
set(QV_LAUNCH_STATIC OFF)
if(NOT QV_SANITIZE AND NOT QV_FUZZ)
  find_library(QV_TIRPC_A NAMES libtirpc.a)
  find_library(QV_MUNGE_A NAMES libmunge.a)
  find_library(QV_GDBM_A NAMES libgdbm.a)
  find_library(QV_GDBM_COMPAT_A NAMES libgdbm_compat.a)
  if(QV_TIRPC_A AND QV_MUNGE_A AND QV_GDBM_A AND QV_GDBM_COMPAT_A)
    set(QV_LAUNCH_STATIC ON)
  else()
    message(STATUS "launch programs: static libtirpc/munge/gdbm archives not found, linked shared")
  endif()
endif()

function(qv_launch_libs out)
  if(QV_LAUNCH_STATIC)
    # The same order as QV_LIBS: the project's archives first, then what they use.
    set(${out} "$<LINK_GROUP:RESCAN,qvcore,qvapi,qv_client_process>" qvapi_base
               ${QV_GDBM_COMPAT_A} ${QV_GDBM_A} ${QV_MUNGE_A} ${QV_TIRPC_A} Threads::Threads dl
               PARENT_SCOPE)
  else()
    set(${out} ${QV_LIBS} PARENT_SCOPE)
  endif()
endfunction()

function(qv_launch_link target)
  if(QV_LAUNCH_STATIC)
    # --as-needed drops the shared copies that the libraries' own link interfaces still list.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed
                        -Wl,-O1 -Wl,--hash-style=gnu)
  endif()
endfunction()

function(qv_launch_link_static target)
  if(NOT QV_LAUNCH_STATIC)
    return()
  endif()
  # A wholly static link refuses every shared library, and the link interfaces of the
  # project's archives name the shared libtirpc, MUNGE and gdbm. So the archives go on the
  # link line by file, the static copies of what they use after them, and their include
  # directories and compile options are taken over by hand.
  foreach(lib qv_printers qvcore qvapi_base PkgConfig::TIRPC)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
  target_link_libraries(${target} PRIVATE $<TARGET_FILE:qv_printers> -Wl,--start-group
                        $<TARGET_FILE:qvcore> $<TARGET_FILE:qvapi> $<TARGET_FILE:qv_client_process>
                        -Wl,--end-group $<TARGET_FILE:qvapi_base> ${QV_GDBM_COMPAT_A} ${QV_GDBM_A}
                        ${QV_MUNGE_A} ${QV_TIRPC_A})
  add_dependencies(${target} qv_printers qvcore qvapi qv_client_process qvapi_base)
  target_link_options(${target} PRIVATE -static-pie -pthread -Wl,-O1 -Wl,--hash-style=gnu)
endfunction()
