# Build-time steps that put the page's files into the program.
#   MODE=gzip:   -DSRC=<file> -DDST=<file.gz>                 gzip one asset
#   MODE=source: -DLIST=<file of lines name|type|source|gz> -DOUT_CPP=<file>   write the C++ file
# The generated source holds the content hash of each compressed file, so that a compiler cache
# never hands back an object holding old bytes (it does not look inside .incbin files).
if(MODE STREQUAL "gzip")
  find_program(GZIP gzip REQUIRED)
  execute_process(COMMAND ${GZIP} -9 -n -c ${SRC} OUTPUT_FILE ${DST}.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${SRC}")
  endif()
  file(RENAME ${DST}.new ${DST})
  return()
endif()

file(STRINGS ${LIST} ASSETS)
set(decls "")
set(rows "")
set(index 0)
foreach(entry ${ASSETS})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  list(GET parts 2 source)
  list(GET parts 3 gz)
  file(SHA256 ${gz} hash)
  file(SIZE ${source} raw_size)
  set(sym nh3_asset_${index})
  string(APPEND decls
    "// ${name}: sha256 of its gzip form ${hash}\n"
    "__asm__(\".section .rodata\\n.balign 16\\n.globl ${sym}\\n${sym}:\\n.incbin \\\"${gz}\\\"\\n"
    ".globl ${sym}_end\\n${sym}_end:\\n.byte 0\\n.previous\\n\");\n"
    "extern \"C\" const unsigned char ${sym}[];\nextern \"C\" const unsigned char ${sym}_end[];\n\n")
  string(APPEND rows "    {\"${name}\", \"${type}\", ${sym}, ${sym}_end, ${raw_size}u, \"${hash}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT_CPP}
  "// Generated at build time from the page's asset files; do not edit.\n"
  "#include \"dashboard/assets.hpp\"\n\n${decls}"
  "namespace nh3::dashboard {\n\nconst EmbeddedAsset EMBEDDED_ASSETS[] = {\n${rows}};\n"
  "const std::size_t EMBEDDED_ASSET_COUNT = ${index};\n\n}  // namespace nh3::dashboard\n")
