# The export list, interface/gsi_export_list.h, read by CMake: the linker's
# export files are made from it at configure time, and the export checks in
# tests/ compare the built libraries with it.

# kvo_read_export_list(<header> <out-var>)
# Sets <out-var> to the export names of a GSI_FOR_EACH_EXPORT header, in the
# order listed; fails unless they are distinct and as many as GSI_EXPORT_COUNT.
function(kvo_read_export_list header out)
  file(READ "${header}" text)
  string(REGEX MATCHALL "X\\(GSI_[A-Za-z]+\\)" entries "${text}")
  set(names "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "X\\((.*)\\)" "\\1" name "${entry}")
    list(APPEND names "${name}")
  endforeach()
  string(REGEX MATCH "#define GSI_EXPORT_COUNT ([0-9]+)" _ "${text}")
  set(count "${CMAKE_MATCH_1}")
  list(LENGTH names listed)
  set(unique ${names})
  list(REMOVE_DUPLICATES unique)
  list(LENGTH unique distinct)
  if(NOT listed EQUAL count OR NOT distinct EQUAL count)
    message(FATAL_ERROR "${header}: ${listed} entries, ${distinct} distinct, GSI_EXPORT_COUNT ${count}")
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Writes text to file unless the file already holds exactly that, so that an
# unchanged list does not make the library link again.
function(kvo_write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

# kvo_write_export_files(<names> <map-file> <def-file> <dll-name>)
# Writes the GNU linker's version script (the dynamic symbol table holds the
# names and nothing else) and the module-definition file of the DLL (the
# names undecorated, with ordinals 1 to N in list order).
function(kvo_write_export_files names map def dll)
  set(map_text "/* Generated from interface/gsi_export_list.h: the shared library's dynamic\n")
  string(APPEND map_text "   symbol table, the exports and nothing else. */\n{\n  global:\n")
  set(def_text "; Generated from interface/gsi_export_list.h: the DLL's export table, the\n")
  string(APPEND def_text "; names undecorated, numbered in the order of the list.\nLIBRARY ${dll}\nEXPORTS\n")
  set(ordinal 0)
  foreach(name IN LISTS names)
    math(EXPR ordinal "${ordinal} + 1")
    string(APPEND map_text "    ${name};\n")
    string(LENGTH "${name}" length)
    math(EXPR gap "25 - ${length}")
    if(gap LESS 1)
      set(gap 1)
    endif()
    string(REPEAT " " ${gap} padding)
    string(APPEND def_text "    ${name}${padding}@${ordinal}\n")
  endforeach()
  string(APPEND map_text "  local:\n    *;\n};\n")
  kvo_write_if_changed("${map}" "${map_text}")
  kvo_write_if_changed("${def}" "${def_text}")
endfunction()

# kvo_export_gsi_names(<target> <dll-name> <map-file> <def-file>)
# Links the shared library <target> so that it exports exactly the names of
# the list (KVO_EXPORT_NAMES), as the library itself does: the export files
# are written for it, then on Windows the module-definition file gives the
# DLL's export table; elsewhere the version script keeps everything else out
# of the dynamic symbol table, and no symbol may stay undefined (except under
# the sanitizers, whose runtime may live in the executable only).
function(kvo_export_gsi_names target dll map def)
  kvo_write_export_files("${KVO_EXPORT_NAMES}" "${map}" "${def}" "${dll}")
  if(WIN32)
    target_sources(${target} PRIVATE "${def}")
  else()
    target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
    if(NOT (KVO_SANITIZE OR KVO_FUZZ))
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()
endfunction()
