# Installation rules and the Debian packages built from them with CPack:
#   tollmarsh          the window, its desktop entry and icons
#   tollmarsh-cli      the command-line front end
#   tollmarsh-service  the checking service, its systemd unit and settings file
# Each part is installed only when its program is part of this tree, so the tree builds and
# packages whatever front ends it has. Build the packages with scripts/package.

include(GNUInstallDirs)

set(TOLLMARSH_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the packages")
set(TOLLMARSH_MAINTAINER "Tollmarsh developers <${TOLLMARSH_EMAIL}>" CACHE STRING
    "Maintainer field of the packages")

set(packaging_dir "${PROJECT_SOURCE_DIR}/packaging")
set(packaging_out "${PROJECT_BINARY_DIR}/packaging")

# --- documents every package carries ----------------------------------------------------------
# Debian wants man pages and the changelog compressed with gzip -9n (no name, no time stamp), so
# the same sources give byte-identical packages.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(TOLLMARSH_PACKAGE_VERSION "${PROJECT_VERSION}-${TOLLMARSH_PACKAGE_RELEASE}")
configure_file("${packaging_dir}/changelog.in" "${packaging_out}/changelog.Debian" @ONLY)

set(compressed_docs)
function(tollmarsh_gzip source output)
    add_custom_command(OUTPUT "${output}"
        COMMAND gzip -9nc "${source}" > "${output}"
        DEPENDS "${source}"
        COMMENT "Compressing ${output}"
        VERBATIM)
    set(compressed_docs ${compressed_docs} "${output}" PARENT_SCOPE)
endfunction()

tollmarsh_gzip("${packaging_out}/changelog.Debian" "${packaging_out}/changelog.Debian.gz")
foreach(page tollmarsh.1 tollmarsh-cli.1 tollmarsh-service.8)
    tollmarsh_gzip("${packaging_dir}/man/${page}" "${packaging_out}/${page}.gz")
endforeach()
add_custom_target(tollmarsh_packaging_docs ALL DEPENDS ${compressed_docs})

# Installs the copyright file, the changelog, one man page and the package's lintian overrides
# into COMPONENT for package PACKAGE.
function(tollmarsh_install_docs component package page section)
    install(FILES "${packaging_dir}/copyright" "${packaging_out}/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
    install(FILES "${packaging_out}/${page}.${section}.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${component})
    install(FILES "${packaging_dir}/lintian/${package}"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" COMPONENT ${component})
endfunction()

set(components)

# --- tollmarsh-cli ----------------------------------------------------------------------------
if(TARGET tollmarsh-cli)
    install(TARGETS tollmarsh-cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT cli)
    # The checking runs, which tollmarsh-cli executes from here (src/cli/CMakeLists.txt).
    install(TARGETS tollmarsh-cli-run RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/tollmarsh" COMPONENT cli)
    tollmarsh_install_docs(cli tollmarsh-cli tollmarsh-cli 1)
    list(APPEND components cli)
endif()

# --- tollmarsh (the window) -------------------------------------------------------------------
if(TARGET tollmarsh)
    install(TARGETS tollmarsh RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT window)
    tollmarsh_install_docs(window tollmarsh tollmarsh 1)
    set(ui_dir "${PROJECT_SOURCE_DIR}/src/ui")
    if(EXISTS "${ui_dir}/tollmarsh.desktop")
        install(FILES "${ui_dir}/tollmarsh.desktop"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/applications" COMPONENT window)
    endif()
    # The icon in every size drawn (images/tollmarsh-<N>.png) and as a drawing.
    file(GLOB icon_sizes "${ui_dir}/images/tollmarsh-*.png")
    foreach(icon IN LISTS icon_sizes)
        if(icon MATCHES "tollmarsh-([0-9]+)\\.png$")
            install(FILES "${icon}" RENAME tollmarsh.png
                DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${CMAKE_MATCH_1}x${CMAKE_MATCH_1}/apps"
                COMPONENT window)
        endif()
    endforeach()
    if(EXISTS "${ui_dir}/images/tollmarsh.svg")
        install(FILES "${ui_dir}/images/tollmarsh.svg"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps" COMPONENT window)
    endif()
    list(APPEND components window)
endif()

# --- tollmarsh-service ------------------------------------------------------------------------
if(TARGET tollmarsh-service)
    install(TARGETS tollmarsh-service RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT service)
    tollmarsh_install_docs(service tollmarsh-service tollmarsh-service 8)
    # The unit names /usr/bin and /etc: the packages always install under /usr.
    install(FILES "${packaging_dir}/tollmarsh-service.service"
        DESTINATION "lib/systemd/system" COMPONENT service)
    install(FILES "${packaging_dir}/tollmarsh-service.conf"
        DESTINATION "/etc/tollmarsh" COMPONENT service)
    list(APPEND components service)
endif()

# --- CPack ------------------------------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tollmarsh")
set(CPACK_PACKAGE_VENDOR "Tollmarsh developers")
set(CPACK_PACKAGE_CONTACT "${TOLLMARSH_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TOLLMARSH_HOMEPAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${TOLLMARSH_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLLMARSH_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TOLLMARSH_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
# Control files get the modes Debian prescribes (0644 data, 0755 scripts).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# libproxy runs a PAC file only with its PAC-runner plugin and reads the desktop's proxy
# settings only with its settings plugins; without them a corporate PAC or desktop setting
# silently means a direct connection.
set(proxy_plugins "libproxy1-plugin-webkit, libproxy1-plugin-gsettings, libproxy1-plugin-kconfig")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME "tollmarsh")
# The window's places were made for narrow fonts: the clone of the dialog font from
# fonts-wine, else Liberation Sans; Liberation Mono stands in for the fixed-width font. The window
# still fits without them (DejaVu), but it is designed for them, so they come with it.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-wine, fonts-liberation2")
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "${proxy_plugins}")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "proxy checker for users behind a corporate proxy
Tollmarsh extracts proxy addresses from text and HTML files, has a remote
checking service test each one through the system's configured proxy and
writes the working ones, tagged with their class, to a destination file.
.
This package contains the desktop program.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME "tollmarsh-cli")
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "${proxy_plugins}")
set(CPACK_DEBIAN_CLI_DESCRIPTION "proxy checker for users behind a corporate proxy (command line)
Tollmarsh extracts proxy addresses from text and HTML files, has a remote
checking service test each one through the system's configured proxy and
writes the working ones, tagged with their class, to a destination file.
.
This package contains tollmarsh-cli, the same checking run without a
window, for scripts and servers.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME "tollmarsh-service")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "proxy checking service for Tollmarsh
tollmarsh-service tests HTTP, HTTPS, SOCKS 4 and SOCKS 5 proxies from its
own side on behalf of the Tollmarsh programs and serves their configuration
file. It runs the judge the proxies under test fetch, refuses to test
private and loopback addresses unless told to, and reports its health and
metrics over HTTP.
.
This package contains the service with a hardened systemd unit, which is
enabled and started on installation and listens on 127.0.0.1:8460 until
configured otherwise in /etc/tollmarsh/tollmarsh-service.conf.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    "${packaging_dir}/service/conffiles"
    "${packaging_dir}/service/postinst"
    "${packaging_dir}/service/prerm"
    "${packaging_dir}/service/postrm")

include(CPack)
