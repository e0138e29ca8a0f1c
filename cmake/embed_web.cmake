# Carries the web folder inside the program: a small host tool turns every
# file under web/ (hidden files excepted) into a generated source, compiled
# into the library kvl_webfiles (see server/http/webfiles.h). Adding or
# removing a file re-runs the glob; changing one regenerates the source.
function(kvl_embed_web)
  set(web_dir ${PROJECT_SOURCE_DIR}/web)
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${web_dir} ${web_dir}/*)
  list(FILTER web_files EXCLUDE REGEX "(^|/)\\.")
  list(SORT web_files)
  set(web_abs "")
  foreach(f IN LISTS web_files)
    list(APPEND web_abs ${web_dir}/${f})
  endforeach()

  add_executable(kvl_embed_web ${PROJECT_SOURCE_DIR}/tools/embed/embed_web.cpp)
  target_include_directories(kvl_embed_web PRIVATE ${PROJECT_SOURCE_DIR}/server)

  set(out ${CMAKE_CURRENT_BINARY_DIR}/webfiles_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND kvl_embed_web ${out} ${web_dir} ${web_files}
    DEPENDS kvl_embed_web ${web_abs}
    COMMENT "Embedding the web folder"
    VERBATIM)
  add_library(kvl_webfiles STATIC ${out})
  target_include_directories(kvl_webfiles PUBLIC ${PROJECT_SOURCE_DIR}/server)
endfunction()
