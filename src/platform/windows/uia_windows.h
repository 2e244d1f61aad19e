// The few UI Automation client calls the agent and its helper program make, declared here because
// the mingw-w64 headers lack the UI Automation client interfaces. Methods are called through their
// places in the published interface layouts (IUnknown's three methods come first in each):
//   IUIAutomation: ElementFromHandle (6), ElementFromPoint (7), GetFocusedElement (8),
//                  CreateTrueCondition (21)
//   IUIAutomationElement: FindAll (6), GetCurrentPropertyValue (10)
//   IUIAutomationElementArray: get_Length (3), GetElement (4)
// Every element property is read through GetCurrentPropertyValue with the documented property ids,
// so no further layout is needed. Objects are plain pointers released with Release.
//
// Include after windows.h (or include it through here). REQUIRES: COM initialised on the thread.
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

namespace tobrinel::platform::uia {

inline constexpr GUID kCLSID_CUIAutomation = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
inline constexpr GUID kIID_IUIAutomation = {
    0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};

inline constexpr int kTreeScopeDescendants = 4;

// Property ids.
inline constexpr int kBoundingRectangle = 30001;   // VT_R8 array: left, top, width, height
inline constexpr int kProcessId = 30002;           // VT_I4
inline constexpr int kControlType = 30003;         // VT_I4, 50000 upward
inline constexpr int kName = 30005;                // VT_BSTR
inline constexpr int kIsEnabled = 30010;           // VT_BOOL
inline constexpr int kAutomationId = 30011;        // VT_BSTR
inline constexpr int kClassName = 30012;           // VT_BSTR
inline constexpr int kIsPassword = 30019;          // VT_BOOL
inline constexpr int kNativeWindowHandle = 30020;  // VT_I4
inline constexpr int kIsOffscreen = 30022;         // VT_BOOL

template <class F>
F Method(void* object, int slot) {
  return reinterpret_cast<F>((*reinterpret_cast<void***>(object))[slot]);
}

inline void Release(void* object) {
  if (object) Method<ULONG(STDMETHODCALLTYPE*)(void*)>(object, 2)(object);
}

// The automation object (in-process server); null on failure.
inline void* Create() {
  void* uia = nullptr;
  if (FAILED(CoCreateInstance(kCLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                              kIID_IUIAutomation, &uia))) {
    return nullptr;
  }
  return uia;
}

inline HRESULT ElementFromHandle(void* uia, HWND window, void** element) {
  return Method<HRESULT(STDMETHODCALLTYPE*)(void*, HWND, void**)>(uia, 6)(uia, window, element);
}

inline HRESULT ElementFromPoint(void* uia, POINT p, void** element) {
  return Method<HRESULT(STDMETHODCALLTYPE*)(void*, POINT, void**)>(uia, 7)(uia, p, element);
}

inline HRESULT GetFocusedElement(void* uia, void** element) {
  return Method<HRESULT(STDMETHODCALLTYPE*)(void*, void**)>(uia, 8)(uia, element);
}

inline HRESULT CreateTrueCondition(void* uia, void** condition) {
  return Method<HRESULT(STDMETHODCALLTYPE*)(void*, void**)>(uia, 21)(uia, condition);
}

inline HRESULT FindAll(void* element, int scope, void* condition, void** found) {
  return Method<HRESULT(STDMETHODCALLTYPE*)(void*, int, void*, void**)>(element, 6)(
      element, scope, condition, found);
}

inline HRESULT ArrayLength(void* array, int* length) {
  return Method<HRESULT(STDMETHODCALLTYPE*)(void*, int*)>(array, 3)(array, length);
}

inline HRESULT ArrayElement(void* array, int index, void** element) {
  return Method<HRESULT(STDMETHODCALLTYPE*)(void*, int, void**)>(array, 4)(array, index, element);
}

// A VARIANT cleared when it goes.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }
  const VARIANT& operator*() const { return v_; }

 private:
  VARIANT v_;
};

inline bool Property(void* element, int id, Variant& out) {
  using Get = HRESULT(STDMETHODCALLTYPE*)(void*, int, VARIANT*);
  return SUCCEEDED(Method<Get>(element, 10)(element, id, out.get()));
}

// The bounding rectangle as left, top, right, bottom; false when it cannot be read.
inline bool BoundingRect(void* element, RECT* out) {
  Variant v;
  if (!Property(element, kBoundingRectangle, v) || (*v).vt != (VT_R8 | VT_ARRAY) || !(*v).parray ||
      SafeArrayGetDim((*v).parray) != 1) {
    return false;
  }
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound((*v).parray, 1, &lo);
  SafeArrayGetUBound((*v).parray, 1, &hi);
  double* d = nullptr;
  if (hi - lo + 1 != 4 || FAILED(SafeArrayAccessData((*v).parray, reinterpret_cast<void**>(&d)))) {
    return false;
  }
  *out = RECT{static_cast<LONG>(d[0]), static_cast<LONG>(d[1]), static_cast<LONG>(d[0] + d[2]),
              static_cast<LONG>(d[1] + d[3])};
  SafeArrayUnaccessData((*v).parray);
  return true;
}

}  // namespace tobrinel::platform::uia
