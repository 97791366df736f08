# Writes the manual page from the program's own usage text, so the two never disagree.
#   cmake -DBIN=<trimora> -DVERSION=<x.y.z> -DOUT=<trimora.1> -P manpage.cmake
execute_process(COMMAND ${BIN} -h OUTPUT_VARIABLE out ERROR_VARIABLE usage RESULT_VARIABLE code)
if(NOT code EQUAL 0 OR NOT usage MATCHES "Usage of")
  message(FATAL_ERROR "${BIN} -h gave no usage text (${code}): ${out}${usage}")
endif()

# roff reads a leading "-" and "\" as its own; both are escaped.
function(roff_escape text var)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

set(options "")
string(REPLACE "\n" ";" lines "${usage}")
foreach(line IN LISTS lines)
  if(line MATCHES "^  -([a-z-]+)( string)?$")
    roff_escape("${CMAKE_MATCH_1}" name)
    if(CMAKE_MATCH_2)
      string(APPEND options ".TP\n.BI \"\\-${name} \" value\n")
    else()
      string(APPEND options ".TP\n.B \\-${name}\n")
    endif()
  elseif(line MATCHES "^    \t(.*)$")
    roff_escape("${CMAKE_MATCH_1}" help)
    string(APPEND options "${help}\n")
  endif()
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "no options found in the usage text:\n${usage}")
endif()

file(WRITE ${OUT} ".TH TRIMORA 1 \"\" \"trimora ${VERSION}\" \"User Commands\"
.SH NAME
trimora \\- simple ffmpeg video cutter
.SH SYNOPSIS
.B trimora
[\\fIoptions\\fR]
.SH DESCRIPTION
Trimora serves its editor page to a browser on this machine (loopback only) and does all
media work with
.BR ffmpeg (1)
and
.BR ffprobe (1):
mark In and Out points, collect clips from one or several videos and export them joined or
each to its own file, losslessly, re-encoded or as an animated GIF, with SRT captions burned in.
.PP
It prints the editor address and opens it in an app window of Chromium, Chrome or Edge
when one is installed, else in the default browser. It ends a few seconds after its last
editor window has closed, or on an interrupt.
.PP
Options take one or two dashes; a value follows after a space or \\(aq=\\(aq.
.SH OPTIONS
${options}.TP
.B \\-h
show the options and exit
.SH FILES
.TP
.I ~/.config/trimora/session.json
the saved project
.TP
.I ~/.cache/trimora/
preview copies of videos the browser cannot play
")
