# Release tarball of the committed tree and the feed folder that builds it:
#   cmake -DGIT=git -DSOURCE_DIR=... -DOUT_DIR=... -DNAME=... -DVERSION=... -P dist.cmake
# writes OUT_DIR/NAME-VERSION.tar.gz and OUT_DIR/openwrt-feed/NAME/, a copy
# of packaging/openwrt/NAME whose Makefile carries this version and the
# tarball's sha256, and prints that sum. A tree with uncommitted changes to
# tracked files is refused: the tarball would not hold them under a name that
# says it does.
cmake_minimum_required(VERSION 3.25)
foreach(var GIT SOURCE_DIR OUT_DIR NAME VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "dist: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                OUTPUT_VARIABLE dirty RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dist: ${SOURCE_DIR} is not a git checkout")
endif()
if(NOT dirty STREQUAL "")
  message(FATAL_ERROR "dist: the tree has uncommitted changes; commit or stash them first:\n${dirty}")
endif()

set(base ${NAME}-${VERSION})
set(tarball ${OUT_DIR}/${base}.tar.gz)
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} archive --format=tar.gz --prefix=${base}/ -o ${tarball} HEAD
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dist: git archive failed")
endif()
file(SHA256 ${tarball} sum)

set(feed ${OUT_DIR}/openwrt-feed/${NAME})
file(REMOVE_RECURSE ${feed})
file(COPY ${SOURCE_DIR}/packaging/openwrt/${NAME}/ DESTINATION ${feed})
file(READ ${feed}/Makefile text)
foreach(pair "PKG_VERSION:=@VERSION@|PKG_VERSION:=${VERSION}" "PKG_HASH:=@SHA256@|PKG_HASH:=${sum}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "dist: ${from} not found in packaging/openwrt/${NAME}/Makefile")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
endforeach()
file(WRITE ${feed}/Makefile "${text}")

message("${sum}  ${base}.tar.gz")
message("wrote ${tarball}")
message("wrote ${feed} (PKG_VERSION ${VERSION}, PKG_HASH ${sum})")
