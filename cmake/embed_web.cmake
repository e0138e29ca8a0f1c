# Carries the web interface inside the program. The small host tool
# tools/embed turns the served files into a generated source, compiled into the
# library kvl_webfiles (see server/http/webfiles.h). What is served:
#   - every file under web/ (hidden files, the folders below and README.md
#     excepted) under its own name;
#   - app.js: the scripts of web/app/ joined in the order of KVL_APP_SCRIPTS;
#   - legal.js with the provider's identity filled in from the build settings;
#   - avatars/<id>.png rendered from web/art/avatars/<id>.svg by rsvg-convert;
#   - vendor/: the player libraries installed by `npm ci` from
#     web/vendor/package-lock.json (integrity-checked), with their licences.
# Adding or removing a file re-runs the glob; changing one regenerates the source.

# The application scripts, in the order they are joined: the shared names come
# first, then the frame, the screens, and last the start.
set(KVL_APP_SCRIPTS
  format.js
  frame.js
  waits.js
  backup_drop.js
  login.js
  account.js
  legal_gate.js
  wizard.js
  settings.js
  settings_remote.js
  settings_account.js
  settings_backup.js
  settings_update.js
  users.js
  log.js
  help.js
  library_model.js
  recording_bits.js
  overview.js
  recordings.js
  player.js
  scheduled.js
  programme.js
  devices.js
  start.js)

# Who provides the server, as named in the terms and the privacy notice.
set(KVL_PROVIDER_NAME "" CACHE STRING "Provider named in the legal texts (person or company)")
set(KVL_PROVIDER_ADDRESS "" CACHE STRING "Provider's postal address for the legal texts (lines separated by ';')")
set(KVL_PROVIDER_EMAIL "" CACHE STRING "Provider's contact e-mail for the legal texts")
set(KVL_PROVIDER_WEB "https://${KVL_MAIN_DOMAIN}" CACHE STRING "Provider's web address for the legal texts")

# A CMake text as the inside of a JavaScript string literal.
function(kvl_js_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(kvl_embed_web)
  set(web_dir ${PROJECT_SOURCE_DIR}/web)
  set(gen_dir ${CMAKE_BINARY_DIR}/web)
  file(MAKE_DIRECTORY ${gen_dir}/avatars ${gen_dir}/vendor)
  set(entries "")
  set(deps "")

  # Plain files.
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${web_dir} ${web_dir}/*)
  list(FILTER web_files EXCLUDE REGEX "(^|/)\\.")
  list(FILTER web_files EXCLUDE REGEX "^(app|art|vendor)/")
  list(FILTER web_files EXCLUDE REGEX "^(README\\.md|legal\\.js)$")
  foreach(f IN LISTS web_files)
    list(APPEND entries "${f}=${web_dir}/${f}")
    list(APPEND deps ${web_dir}/${f})
  endforeach()

  # app.js from its parts; a script left out of the list would silently be
  # missing from the page, so that stops the build.
  file(GLOB app_found CONFIGURE_DEPENDS RELATIVE ${web_dir}/app ${web_dir}/app/*.js)
  foreach(f IN LISTS app_found)
    if(NOT f IN_LIST KVL_APP_SCRIPTS)
      message(FATAL_ERROR "web/app/${f} is not listed in KVL_APP_SCRIPTS (cmake/embed_web.cmake)")
    endif()
  endforeach()
  foreach(f IN LISTS KVL_APP_SCRIPTS)
    list(APPEND entries "app.js=${web_dir}/app/${f}")
    list(APPEND deps ${web_dir}/app/${f})
  endforeach()

  # legal.js with the provider's identity.
  if(KVL_PROVIDER_NAME STREQUAL "")
    message(STATUS "Legal texts name no provider; set KVL_PROVIDER_NAME, _ADDRESS and _EMAIL for a shipped build")
  endif()
  foreach(var NAME ADDRESS EMAIL WEB)
    kvl_js_string(KVL_JS_PROVIDER_${var} "${KVL_PROVIDER_${var}}")
  endforeach()
  configure_file(${web_dir}/legal.js ${gen_dir}/legal.js @ONLY)
  list(APPEND entries "legal.js=${gen_dir}/legal.js")
  list(APPEND deps ${gen_dir}/legal.js)

  # Avatars, drawn as SVG and rendered to PNG.
  find_program(KVL_RSVG_CONVERT rsvg-convert)
  if(NOT KVL_RSVG_CONVERT)
    message(FATAL_ERROR "rsvg-convert not found (Debian package librsvg2-bin); run scripts/install-deps.sh")
  endif()
  file(GLOB avatar_svgs CONFIGURE_DEPENDS ${web_dir}/art/avatars/*.svg)
  foreach(svg IN LISTS avatar_svgs)
    get_filename_component(id ${svg} NAME_WE)
    set(png ${gen_dir}/avatars/${id}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${KVL_RSVG_CONVERT} --width 320 --height 320 --format png --output ${png} ${svg}
      DEPENDS ${svg}
      COMMENT "Rendering avatar ${id}"
      VERBATIM)
    list(APPEND entries "avatars/${id}.png=${png}")
    list(APPEND deps ${png})
  endforeach()

  # Player libraries from npm at the versions the lock file pins; npm checks
  # each package against its integrity hash and runs none of its scripts.
  find_program(KVL_NPM npm)
  if(NOT KVL_NPM)
    message(FATAL_ERROR "npm not found; run scripts/install-deps.sh")
  endif()
  set(npm_dir ${gen_dir}/npm)
  file(MAKE_DIRECTORY ${npm_dir})
  set(vendor_files
    vendor/hls.min.js vendor/hls.js.LICENSE.txt
    vendor/mpegts.js vendor/mpegts.js.LICENSE.txt)
  set(vendor_out "")
  foreach(f IN LISTS vendor_files)
    list(APPEND vendor_out ${gen_dir}/${f})
    list(APPEND entries "${f}=${gen_dir}/${f}")
  endforeach()
  add_custom_command(
    OUTPUT ${vendor_out}
    COMMAND ${CMAKE_COMMAND} -E copy ${web_dir}/vendor/package.json ${web_dir}/vendor/package-lock.json ${npm_dir}
    COMMAND ${KVL_NPM} ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error
    COMMAND ${CMAKE_COMMAND} -DNODE_MODULES=${npm_dir}/node_modules -DOUT=${gen_dir}/vendor
            -P ${PROJECT_SOURCE_DIR}/cmake/web_vendor.cmake
    WORKING_DIRECTORY ${npm_dir}
    DEPENDS ${web_dir}/vendor/package.json ${web_dir}/vendor/package-lock.json
            ${PROJECT_SOURCE_DIR}/cmake/web_vendor.cmake
    COMMENT "Installing the player libraries (npm ci)"
    VERBATIM)
  list(APPEND deps ${vendor_out})

  add_executable(kvl_embed_web ${PROJECT_SOURCE_DIR}/tools/embed/embed_web.cpp)
  target_include_directories(kvl_embed_web PRIVATE ${PROJECT_SOURCE_DIR}/server)

  set(out ${CMAKE_CURRENT_BINARY_DIR}/webfiles_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND kvl_embed_web ${out} ${entries}
    DEPENDS kvl_embed_web ${deps}
    COMMENT "Embedding the web folder"
    VERBATIM)
  add_library(kvl_webfiles STATIC ${out})
  target_include_directories(kvl_webfiles PUBLIC ${PROJECT_SOURCE_DIR}/server)
endfunction()
