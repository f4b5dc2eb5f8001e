# velmora_wayland_protocols(<out_var> <client|server> <dir> <xml>...)
# Generates with wayland-scanner, for each protocol file, its header
# (<name>-<side>-protocol.h) and its code (<name>-protocol.c) into <dir>,
# and sets <out_var> to the generated files (for add_library/add_executable
# of the same folder).
function(velmora_wayland_protocols out_var side dir)
    set(generated)
    foreach(xml IN LISTS ARGN)
        get_filename_component(base "${xml}" NAME_WE)
        set(header "${dir}/${base}-${side}-protocol.h")
        set(code "${dir}/${base}-protocol.c")
        add_custom_command(OUTPUT "${header}" "${code}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
            COMMAND ${WAYLAND_SCANNER} ${side}-header "${xml}" "${header}"
            COMMAND ${WAYLAND_SCANNER} private-code "${xml}" "${code}"
            DEPENDS "${xml}" VERBATIM)
        list(APPEND generated "${header}" "${code}")
    endforeach()
    set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

# The idle protocols: the standard one and KDE's older one.
set(VELMORA_IDLE_PROTOCOLS
    "${WAYLAND_PROTOCOLS_DIR}/staging/ext-idle-notify/ext-idle-notify-v1.xml"
    "${PLASMA_WAYLAND_PROTOCOLS_DIR}/idle.xml")
