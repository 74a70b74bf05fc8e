# cmake -DTOOL=<k5-token> [-DEMULATOR=<runner>] -DWORK_DIR=<scratch folder> -P token_tool_test.cmake
#
# The tool writes token files and reads them back through the library's code: the token comes
# back unchanged, is printed only on request, and broken or missing files fail. A token on standard
# input is written the same way; one that cannot be a token is refused and never shown.

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/plain ${WORK_DIR}/empty)
set(failures "")

# run(<expected exit: a number or "fail"> <text the output must hold, or "">
#     <text it must not hold, or ""> [INPUT <standard input>] <arguments...>)
# Standard input is a file, empty unless INPUT gives its text: never the terminal of whoever runs
# the tests, where a read would wait.
function(run expected_exit must must_not)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "INPUT" "")
  file(WRITE ${WORK_DIR}/in.txt "${arg_INPUT}")
  # Into files, not pipes: under Wine the wineserver that the first run starts inherits the
  # pipes, and reading them to their end would wait for it to exit.
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${arg_UNPARSED_ARGUMENTS} RESULT_VARIABLE result
                  INPUT_FILE ${WORK_DIR}/in.txt OUTPUT_FILE ${WORK_DIR}/out.txt
                  ERROR_FILE ${WORK_DIR}/err.txt TIMEOUT 120)
  file(READ ${WORK_DIR}/out.txt out)
  file(READ ${WORK_DIR}/err.txt err)
  # Windows programs end lines with CR LF.
  string(REPLACE "\r\n" "\n" text "${out}${err}")
  set(problem "")
  if(expected_exit STREQUAL "fail")
    if(result EQUAL 0)
      set(problem "succeeded")
    endif()
  elseif(NOT "${result}" STREQUAL "${expected_exit}")
    set(problem "exit ${result}, expected ${expected_exit}")
  endif()
  if(NOT must STREQUAL "")
    string(FIND "${text}" "${must}" at)
    if(at LESS 0)
      string(APPEND problem " without \"${must}\"")
    endif()
  endif()
  if(NOT must_not STREQUAL "")
    string(FIND "${text}" "${must_not}" at)
    if(at GREATER_EQUAL 0)
      string(APPEND problem " showing \"${must_not}\"")
    endif()
  endif()
  if(NOT problem STREQUAL "")
    set(failures "${failures}\nk5-token ${ARGN}:${problem}\n${text}" PARENT_SCOPE)
  endif()
endfunction()

set(token "sandbox-practice-token")
run(0 "tervik_token.txt" "" write ${WORK_DIR}/plain ${token})
run(0 "decodes to a token of 22 bytes" "${token}" check ${WORK_DIR}/plain)
run(0 "token: ${token}" "" check ${WORK_DIR}/plain --show)
file(READ ${WORK_DIR}/plain/tervik_token.txt written)
if(NOT written MATCHES "^[A-Za-z0-9+/]+=*\n$" OR written MATCHES "${token}")
  string(APPEND failures "\nthe written file is not masked Base64 with a line break: ${written}")
endif()

# Rewriting replaces the token; folders and tokens need not be ASCII.
set(other "токен-トークン")
file(MAKE_DIRECTORY "${WORK_DIR}/тест-テスト")
run(0 "" "" write "${WORK_DIR}/тест-テスト" ${other})
run(0 "token: ${other}" "" check "${WORK_DIR}/тест-テスト" --show)
run(0 "" "" write ${WORK_DIR}/plain ${other})
run(0 "token: ${other}" "" check ${WORK_DIR}/plain --show)

# A file with nothing but white space holds the empty token.
file(WRITE ${WORK_DIR}/empty/tervik_token.txt " \r\n")
run(0 "decodes to the empty token" "" check ${WORK_DIR}/empty)
file(REMOVE ${WORK_DIR}/empty/tervik_token.txt)

run(fail "File does not exist: " "" check ${WORK_DIR}/empty)
file(WRITE ${WORK_DIR}/empty/tervik_token.txt "not*base64\n")
run(fail "is not valid Base64" "" check ${WORK_DIR}/empty)
run(fail "is not a folder" "" write ${WORK_DIR}/absent ${token})
run(2 "expected <folder> [<token>]" "" write)
run(2 "expected <folder> [<token>]" "" write ${WORK_DIR}/plain ${token} more)
run(fail "unknown command" "" fetch)
run(0 "write <folder> [<token>]" "" help)

# `write <folder>` alone takes the token from the first line of standard input, whatever ends it:
# a line feed, CR LF as Windows pipes end lines, nothing at all, or a second line (left unread).
file(MAKE_DIRECTORY ${WORK_DIR}/fed)
foreach(case IN ITEMS "tok-lf\n|tok-lf" "tok-crlf\r\n|tok-crlf" "tok-eof|tok-eof"
                      "токен-fed\nsecond line\n|токен-fed")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 input)
  list(GET case 1 expected)
  string(LENGTH "${expected}" bytes)
  run(0 "(a token of ${bytes} bytes)" "${expected}" INPUT "${input}" write ${WORK_DIR}/fed)
  run(0 "token: ${expected}\n" "second line" check ${WORK_DIR}/fed --show)
endforeach()

# Refused with the reason, never showing the token; the file written before stays as it was.
string(ASCII 127 delete)
foreach(case IN ITEMS "|no token on standard input" "\n|the token is empty"
                      "zq fed\n|the token holds a space (byte 3 of 6)"
                      "zq\tfed\n|the token holds a control character (byte 3 of 6)"
                      "zqfed${delete}\n|the token holds a control character (byte 6 of 6)")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 input)
  list(GET case 1 message)
  run(2 "${message}" "zq" INPUT "${input}" write ${WORK_DIR}/fed)
endforeach()
run(0 "token: токен-fed\n" "" check ${WORK_DIR}/fed --show)

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "token tool checks failed:${failures}")
endif()
