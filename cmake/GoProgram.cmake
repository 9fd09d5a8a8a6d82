# calvex_go_program(<name> <out-var>): makes sure the Go program in
# tools/<name> (built in GOPATH mode on Debian's packaged sources only, no
# network) is built into this tree by the target <name>_build, and sets
# <out-var> to its path. Every test folder that runs the program calls this;
# the first call defines the build.
function(calvex_go_program name out)
  set(bin ${CMAKE_BINARY_DIR}/tools/${name})
  if(NOT TARGET ${name}_build)
    find_program(GO_PROGRAM go REQUIRED)
    set(dir ${CMAKE_SOURCE_DIR}/tools/${name})
    # The program's own files and the release kit, which the programs share
    # by relative import (tools/release/kit).
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.go ${CMAKE_SOURCE_DIR}/tools/release/kit/*.go)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
              GOCACHE=${CMAKE_BINARY_DIR}/go-cache CGO_ENABLED=0
              ${GO_PROGRAM} build -o ${bin} .
      WORKING_DIRECTORY ${dir}
      DEPENDS ${srcs}
      COMMENT "Building tools/${name}")
    add_custom_target(${name}_build ALL DEPENDS ${bin})
  endif()
  set(${out} ${bin} PARENT_SCOPE)
endfunction()
