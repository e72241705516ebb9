# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS). The
# device tarball records its entries' owners as the files had them when they
# were staged, which is whoever built it: it is packed again with every entry
# owned by 0/0, in name order, dated SOURCE_DATE_EPOCH and compressed without
# a name or time, and its checksum file is written anew.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(staging "${package}.entries")
  file(REMOVE_RECURSE "${staging}")
  file(MAKE_DIRECTORY "${staging}")
  execute_process(COMMAND tar -xpzf "${package}" -C "${staging}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB tops RELATIVE "${staging}" "${staging}/*")
  execute_process(COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@$ENV{SOURCE_DATE_EPOCH}
                          --format=gnu -C "${staging}" -cf - ${tops}
                  COMMAND gzip -9n
                  OUTPUT_FILE "${package}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${staging}")
  file(SHA256 "${package}" sum)
  get_filename_component(name "${package}" NAME)
  file(WRITE "${package}.sha256" "${sum}  ${name}\n")
endforeach()
