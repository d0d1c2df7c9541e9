# Where `cmake --install` puts things (GNUInstallDirs), and the same places as seen from an
# installed program's own folder, so a program finds its data and helpers wherever the tree was
# installed or moved to.

include(GNUInstallDirs)

# The desktop entry's app id names the resources' folder: the app's own data lives in
# $XDG_DATA_HOME/ulvotavro, which for a prefix of ~/.local is share/ulvotavro of the same tree, so
# the resources keep out of it.
set(TAVRO_APP_ID "com.kestrova.ulvo.tavro")
set(TAVRO_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/${TAVRO_APP_ID}")  # strings, images, glasses settings, manifest
set(TAVRO_INSTALL_HELPERDIR "${CMAKE_INSTALL_LIBEXECDIR}/ulvotavro")   # programs only the app starts
set(TAVRO_INSTALL_PRIVLIBDIR "${CMAKE_INSTALL_LIBDIR}/ulvotavro")      # ONNX Runtime and llama.cpp

function(tavro_relative out from to)
  file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}/${from}" "${CMAKE_INSTALL_PREFIX}/${to}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

tavro_relative(TAVRO_DATA_FROM_BIN "${CMAKE_INSTALL_BINDIR}" "${TAVRO_INSTALL_DATADIR}")
tavro_relative(TAVRO_DATA_FROM_HELPERS "${TAVRO_INSTALL_HELPERDIR}" "${TAVRO_INSTALL_DATADIR}")
tavro_relative(TAVRO_HELPERS_FROM_BIN "${CMAKE_INSTALL_BINDIR}" "${TAVRO_INSTALL_HELPERDIR}")
tavro_relative(TAVRO_PRIVLIB_FROM_BIN "${CMAKE_INSTALL_BINDIR}" "${TAVRO_INSTALL_PRIVLIBDIR}")
tavro_relative(TAVRO_PRIVLIB_FROM_HELPERS "${TAVRO_INSTALL_HELPERDIR}" "${TAVRO_INSTALL_PRIVLIBDIR}")
