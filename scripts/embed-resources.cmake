# cmake -DMANIFEST=<resources.txt> -DOUTPUT=<file.cpp> -P embed-resources.cmake
# Writes the program resources named in the manifest as byte arrays and the
# table that platform/Resources.cpp looks them up in.
get_filename_component(dir ${MANIFEST} DIRECTORY)
file(STRINGS ${MANIFEST} lines)
set(arrays "")
set(entries "")
set(count 0)
foreach(line ${lines})
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  separate_arguments(parts UNIX_COMMAND "${line}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ ${dir}/${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const uint8_t k${name}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", k${name}, ${size}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Made by scripts/embed-resources.cmake from resources/resources.txt.\n"
"#include \"platform/Resources.h\"\n\nnamespace kzt {\nnamespace {\n${arrays}}  // namespace\n\n"
"extern const TResourceEntry kztResourceTable[] = {\n${entries}    {\"\", nullptr, 0}};\n"
"extern const size_t kztResourceCount = ${count};\n\n}  // namespace kzt\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
