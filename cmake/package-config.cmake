# Loaded by CPack before it packs with each generator
# (CPACK_PROJECT_CONFIG_FILE).
#
# A device build makes a tarball, rooted where it is unpacked, with our
# licence and the C library's notice beside each other, and, for arm64, a
# Debian package under /usr with one copyright file that holds both. Its
# Termux preset (CPACK_MARKPATCH_TERMUX) makes the package of Termux, the
# terminal app: the tarball's files under the app's prefix, and the
# architecture by Termux's name, which its dpkg takes and Debian's would not.
if(CPACK_MARKPATCH_DEVICE)
  # One package of the components named below, not one of every component.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  if(CPACK_MARKPATCH_TERMUX)
    set(CPACK_PACKAGING_INSTALL_PREFIX /data/data/com.termux/files/usr)
    set(CPACK_COMPONENTS_ALL Unspecified notices)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CPACK_MARKPATCH_TERMUX_ARCH})
    set(CPACK_DEBIAN_FILE_NAME ${CPACK_MARKPATCH_TERMUX_FILE_NAME})
  elseif(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_COMPONENTS_ALL Unspecified debian)
  else()
    set(CPACK_PACKAGING_INSTALL_PREFIX /)
    set(CPACK_COMPONENTS_ALL Unspecified notices)
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  endif()
endif()

# A host package's dependencies come from dpkg-shlibdeps, on the programs
# that `file` finds: without either, CPack only warns and packs another
# package, one that depends on nothing and installs where the tool cannot
# start.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  foreach(tool IN ITEMS dpkg-shlibdeps file)
    find_program(tool_path ${tool} NO_CACHE)
    if(NOT tool_path)
      message(FATAL_ERROR "packaging needs ${tool} (Debian's dpkg-dev and file)")
    endif()
  endforeach()
endif()

# Every date that the packages record comes from SOURCE_DATE_EPOCH; where it
# is unset, from the last commit's date, or, outside a git checkout, from the
# latest entry of docs/changelog. So two builds of one commit pack the same
# bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  # By its real path: a checkout reached through a symbolic link is the same.
  file(REAL_PATH "${CPACK_MARKPATCH_SOURCE_DIR}" source_dir)
  execute_process(COMMAND git -C "${source_dir}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE why RESULT_VARIABLE failed)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
  endif()
  # A source tree unpacked inside some other checkout takes nothing from it.
  if(NOT failed AND top STREQUAL source_dir)
    execute_process(COMMAND git -C "${source_dir}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  elseif(EXISTS "${source_dir}/.git")
    # Not without a word: the same commit packed where git can read it
    # gives other bytes.
    string(REGEX REPLACE "\n.*" "" why "${why}")
    string(STRIP "${why}" why)
    message(WARNING "git cannot read this checkout (${why}): the packages take their dates from docs/changelog, "
                    "not from the last commit. Pack as the checkout's owner, or set SOURCE_DATE_EPOCH.")
  endif()
  if(epoch STREQUAL "")
    # The signature line of the latest entry: " -- Name <address>  Date".
    file(STRINGS "${CPACK_MARKPATCH_SOURCE_DIR}/docs/changelog" signature REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" date "${signature}")
    execute_process(COMMAND date -d "${date}" +%s OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no date for the packages: set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
