# Read by ctest after the shell tests are listed. The tests that copy to the X clipboard and read it back share the
# one clipboard of the test display, so they never run at the same time.
set_tests_properties(
    "shell.WebViewServices.EveryCopyOfTheScreensLandsOnTheXClipboard"
    "shell.WebViewServices.TheLogPanelCountsOnlyTheBackEndsNoticesAndSharingKeepsItsLastLineInView"
    PROPERTIES RESOURCE_LOCK x-clipboard)
