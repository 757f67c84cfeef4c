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
