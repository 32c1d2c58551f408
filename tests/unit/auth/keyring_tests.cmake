# The account and data-protection tests need a Secret Service: their executables run (for discovery and for every
# test) through with-keyring.sh, which gives each run a private D-Bus session and an unlocked gnome-keyring.
set(VELMORA_KEYRING_WRAPPER ${CMAKE_CURRENT_LIST_DIR}/../platform/with-keyring.sh)
set(VELMORA_KEYRING_TEST_TARGETS auth_tests platform_tests)

function(gtest_discover_tests target)
    if(target IN_LIST VELMORA_KEYRING_TEST_TARGETS)
        set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${VELMORA_KEYRING_WRAPPER})
    endif()
    _gtest_discover_tests(${ARGV})
endfunction()
