# Writes the launcher's desktop entry at install time, when the installation prefix is known:
#   cmake -DTEMPLATE=... -DEXECUTABLE=... -DOUTPUT=... -P install_desktop_entry.cmake
# Exec names the installed executable by its full path, quoted as the Desktop Entry rules require when
# the path holds a reserved character (a space, say), and escaped once more as a desktop-entry string.
foreach(var TEMPLATE EXECUTABLE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_desktop_entry.cmake: ${var} is not set")
  endif()
endforeach()

set(exec "${EXECUTABLE}")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  # Inside the double quotes: backslash, double quote, backquote and dollar take a backslash.
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# The value is a string: each backslash is written twice. A percent sign is a field code unless doubled.
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(VARNHOLD_EXEC "${exec}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
