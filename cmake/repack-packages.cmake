# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# CPack records what the packer's umask and user give it: the owners and
# modes of the device tarball's entries, and the modes of the Debian
# package's members. Each package is packed again with those fixed, so that
# whoever packs a commit gets the same bytes, and its checksum file is
# written anew.
# - The tarball: every entry owned by 0/0, directories rwxr-xr-x and files
#   without write access for others, in name order, dated SOURCE_DATE_EPOCH,
#   compressed without a name or time.
# - The Debian package: its members again in their order, with the
#   archiver's fixed date, owner and mode (ar's D); and its Installed-Size
#   counted from the files' sizes, a KiB for each directory, where CPack
#   counts what each directory takes on the packer's file system (4 KiB on
#   ext4, some bytes on tmpfs).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(staging "${package}.entries")
  file(REMOVE_RECURSE "${staging}")
  file(MAKE_DIRECTORY "${staging}")
  if(package MATCHES "\\.tar\\.gz$")
    execute_process(COMMAND tar -xpzf "${package}" -C "${staging}" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB tops RELATIVE "${staging}" "${staging}/*")
    execute_process(COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mode=u+rwX,go=rX
                            --mtime=@$ENV{SOURCE_DATE_EPOCH} --format=gnu -C "${staging}" -cf - ${tops}
                    COMMAND gzip -9n
                    OUTPUT_FILE "${package}" COMMAND_ERROR_IS_FATAL ANY)
  elseif(package MATCHES "\\.deb$")
    execute_process(COMMAND ar t "${package}" OUTPUT_VARIABLE members OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" members "${members}")
    execute_process(COMMAND ar x "${package}" WORKING_DIRECTORY "${staging}" COMMAND_ERROR_IS_FATAL ANY)
    file(MAKE_DIRECTORY "${staging}/data" "${staging}/control")
    execute_process(COMMAND tar -xzf ../data.tar.gz WORKING_DIRECTORY "${staging}/data" COMMAND_ERROR_IS_FATAL ANY)
    # As dpkg counts it: each file's size in KiB, rounded up; 1 for anything else.
    file(GLOB_RECURSE entries LIST_DIRECTORIES true "${staging}/data/*")
    set(kib 0)
    foreach(entry IN LISTS entries)
      if(IS_DIRECTORY "${entry}" OR IS_SYMLINK "${entry}")
        math(EXPR kib "${kib} + 1")
      else()
        file(SIZE "${entry}" bytes)
        math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
      endif()
    endforeach()
    execute_process(COMMAND tar -tzf ../control.tar.gz WORKING_DIRECTORY "${staging}/control"
                    OUTPUT_VARIABLE control_members OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" control_members "${control_members}")
    execute_process(COMMAND tar -xzf ../control.tar.gz WORKING_DIRECTORY "${staging}/control" COMMAND_ERROR_IS_FATAL ANY)
    file(READ "${staging}/control/control" control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
    file(WRITE "${staging}/control/control" "${control}")
    execute_process(COMMAND tar --no-recursion --owner=0 --group=0 --numeric-owner --mode=u=rw,go=r
                            --mtime=@$ENV{SOURCE_DATE_EPOCH} --format=gnu -cf - ${control_members}
                    COMMAND gzip -9n
                    WORKING_DIRECTORY "${staging}/control" OUTPUT_FILE "${staging}/control.tar.gz"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE "${package}")
    execute_process(COMMAND ar rcD "${package}" ${members} WORKING_DIRECTORY "${staging}" COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(REMOVE_RECURSE "${staging}")
    continue()
  endif()
  file(REMOVE_RECURSE "${staging}")
  file(SHA256 "${package}" sum)
  get_filename_component(name "${package}" NAME)
  file(WRITE "${package}.sha256" "${sum}  ${name}\n")
endforeach()
