# Microsoft's WebView2 SDK, restored by scripts/setup with the dotnet CLI into the build cache
# (cmake/webview2/restore.csproj pins the same version).
set(TOBRINEL_WEBVIEW2_VERSION 1.0.2903.40)
set(TOBRINEL_WEBVIEW2_DIR
    ${TOBRINEL_CACHE}/nuget/microsoft.web.webview2/${TOBRINEL_WEBVIEW2_VERSION}/build/native)
if(NOT EXISTS ${TOBRINEL_WEBVIEW2_DIR}/include/WebView2.h)
  message(FATAL_ERROR "WebView2 SDK missing in ${TOBRINEL_WEBVIEW2_DIR}: run scripts/setup")
endif()
add_library(tobrinel_webview2 INTERFACE)
target_include_directories(tobrinel_webview2 SYSTEM INTERFACE ${TOBRINEL_WEBVIEW2_DIR}/include)
set(TOBRINEL_WEBVIEW2_LOADER ${TOBRINEL_WEBVIEW2_DIR}/x64/WebView2Loader.dll)
