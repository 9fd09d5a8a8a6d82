# calvex_devhub(<out-var>): makes sure the development hub (Go, on Debian's
# packaged sources only) is built into this tree by the target devhub_build,
# and sets <out-var> to the program's path. Every test folder that runs the
# hub calls this; the first call defines the build.
function(calvex_devhub out)
  set(bin ${CMAKE_BINARY_DIR}/tools/devhub)
  if(NOT TARGET devhub_build)
    find_program(GO_PROGRAM go REQUIRED)
    set(dir ${CMAKE_SOURCE_DIR}/tools/devhub)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.go)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
              GOCACHE=${CMAKE_BINARY_DIR}/go-cache CGO_ENABLED=0
              ${GO_PROGRAM} build -o ${bin} .
      WORKING_DIRECTORY ${dir}
      DEPENDS ${srcs}
      COMMENT "Building the development hub")
    add_custom_target(devhub_build ALL DEPENDS ${bin})
  endif()
  set(${out} ${bin} PARENT_SCOPE)
endfunction()
