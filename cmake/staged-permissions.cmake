# Run by CPack once it has staged the files, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). Directories that the install makes on its way
# take their modes from the umask of whoever packs: here they all become
# rwxr-xr-x, so that every packer's packages are alike, and as Debian wants
# them.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged ITEMS "${CPACK_TEMPORARY_DIRECTORY}")
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                               WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
