# Copies the player libraries out of an `npm ci` tree into the served vendor/
# folder, each with the licence texts of everything its file carries.
#   cmake -DNODE_MODULES=<node_modules> -DOUT=<vendor dir> -P web_vendor.cmake

function(package_version dir out)
  file(READ ${dir}/package.json json)
  string(JSON v GET "${json}" version)
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

function(licence_section dir name out)
  package_version(${dir} version)
  file(READ ${dir}/LICENSE text)
  set(${out} "${name} ${version}\n\n${text}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${OUT})

file(COPY_FILE ${NODE_MODULES}/hls.js/dist/hls.min.js ${OUT}/hls.min.js)
licence_section(${NODE_MODULES}/hls.js "hls.js" hls_licence)
file(WRITE ${OUT}/hls.js.LICENSE.txt "${hls_licence}")

# The mpegts.js bundle carries es6-promise and webworkify-webpack (both MIT);
# the latter ships no licence file, so its notice names the licence and author.
file(COPY_FILE ${NODE_MODULES}/mpegts.js/dist/mpegts.js ${OUT}/mpegts.js)
licence_section(${NODE_MODULES}/mpegts.js "mpegts.js" mpegts_licence)
licence_section(${NODE_MODULES}/es6-promise "es6-promise (bundled in mpegts.js)" promise_licence)
package_version(${NODE_MODULES}/webworkify-webpack worker_version)
file(READ ${NODE_MODULES}/webworkify-webpack/package.json worker_json)
string(JSON worker_author GET "${worker_json}" author)
string(JSON worker_licence GET "${worker_json}" license)
set(sep "\n\n----------------------------------------------------------------------\n\n")
file(WRITE ${OUT}/mpegts.js.LICENSE.txt
  "${mpegts_licence}${sep}${promise_licence}${sep}"
  "webworkify-webpack ${worker_version} (bundled in mpegts.js)\n\n"
  "Licensed under the ${worker_licence} licence (same terms as es6-promise above), by ${worker_author}.\n")
