/* A stand-in for WebView2Loader.dll with a pretend runtime behind it, for the web view host's
 * tests under Wine (which has no WebView2 runtime). It implements the interfaces that the host
 * calls, records what the host did, and lets a test play the runtime's part: answer a resource
 * request, deliver a page's message, report a loaded page.
 *
 * Every object's vtable starts out with a stub that answers E_NOTIMPL; the methods the host uses
 * are filled in by name. The objects are static: a test process makes a handful. Not
 * thread-safe: the host and the test call it on the host's UI thread only. */
#include <objbase.h>
#include <wchar.h>
#include <windows.h>

#include "WebView2.h"

/* A view's index runs through all the tables below and the test functions. Closing a view does not
   free its slot, so the limit counts every view made in the process. */
#define MAX_VIEWS 64
#define MAX_POSTED 64

/* In the x64 calling convention the caller cleans up the arguments, so this one function with a
   single parameter can sit in a slot of any signature. */
static HRESULT STDMETHODCALLTYPE NotImpl(void* self) {
  (void)self;
  return E_NOTIMPL;
}

/* Treats the table as a plain array of pointers and overwrites every slot, so it has to run before
   the real methods are set. */
static void Stub(void* vtbl, size_t size) {
  void** slots = (void**)vtbl;
  for (size_t i = 0; i < size / sizeof(void*); ++i) slots[i] = (void*)NotImpl;
}

/* Says yes to every interface id and hands back the same object. That holds as long as the
   interface asked for is one whose methods the object's table starts with; an interface with more
   methods would read past the table's end. */
static HRESULT STDMETHODCALLTYPE AnyInterface(void* self, REFIID riid, void** out) {
  (void)riid;
  *out = self;
  return S_OK;
}
/* Serves as AddRef and as Release. The objects are static, so there is no count to keep and
   nothing to free, and a surplus or missing Release in the host goes unnoticed. */
static ULONG STDMETHODCALLTYPE Keep(void* self) {
  (void)self;
  return 1;
}

/* For strings that must outlive the host's call. The copies are kept until the process ends, so a
   pointer a test got earlier stays valid after a newer value replaces it. Null stays null. */
static wchar_t* Copy(const wchar_t* s) {
  if (s == NULL) return NULL;
  size_t n = (wcslen(s) + 1) * sizeof(wchar_t);
  wchar_t* out = (wchar_t*)malloc(n);
  memcpy(out, s, n);
  return out;
}
/* For strings handed to the host: by COM's rule the receiver frees them with CoTaskMemFree, so
   they cannot come from malloc. Unlike Copy it needs a string, not null. */
static LPWSTR CoCopy(const wchar_t* s) {
  size_t n = (wcslen(s) + 1) * sizeof(wchar_t);
  LPWSTR out = (LPWSTR)CoTaskMemAlloc(n);
  memcpy(out, s, n);
  return out;
}

/* ---- the recorded state of each web view ---- */

/* Settings9 extends all the earlier settings interfaces: one table answers for each of them. */
typedef struct {
  /* The table pointer has to be the first member: a COM caller finds the methods through the first
     word of the object. The index after it leads to the view's entry in state. */
  ICoreWebView2Settings9Vtbl* lpVtbl;
  int view;
} Settings;

typedef struct {
  ICoreWebView2Controller2Vtbl* lpVtbl;
  int view;
} Controller;

typedef struct {
  ICoreWebView2Vtbl* lpVtbl;
  int view;
} View;

typedef struct {
  HWND parent;
  RECT bounds;
  BOOL visible;
  BOOL closed;
  int focused;
  COREWEBVIEW2_COLOR background;
  /* Each is -1 until the host writes it, so a test can tell a setting switched off from one never
     touched. */
  int settings[6]; /* dev tools, context menus, browser keys, non-client region, status bar, zoom */
  wchar_t* navigated;
  wchar_t* filter;
  /* One handler for each kind of event, each holding a reference. A second registration replaces
     the first instead of adding to it. */
  ICoreWebView2WebResourceRequestedEventHandler* on_resource;
  ICoreWebView2WebMessageReceivedEventHandler* on_message;
  ICoreWebView2NavigationCompletedEventHandler* on_loaded;
  wchar_t* posted[MAX_POSTED];
  int n_posted;
} State;

static ICoreWebView2Settings9Vtbl settings_vtbl;
static ICoreWebView2Controller2Vtbl controller_vtbl;
static ICoreWebView2Vtbl view_vtbl;
static ICoreWebView2EnvironmentVtbl env_vtbl;
/* Slot i of these four arrays is one web view. Settings, controller and view hold only the index,
   and what the host does through any of them ends up in state[i]. */
static Settings settings[MAX_VIEWS];
static Controller controllers[MAX_VIEWS];
static View views[MAX_VIEWS];
static State state[MAX_VIEWS];
/* Only ever grows, so the index a test passes is the order of creation. */
static int n_views;
/* One environment serves every request for one, as it holds no state of its own. */
static struct { ICoreWebView2EnvironmentVtbl* lpVtbl; } env = {&env_vtbl};
static wchar_t* user_data;

/* ---- settings: only the writes the host makes, through any of the settings interfaces ---- */

#define SETTING(name, index)                                          \
  static HRESULT STDMETHODCALLTYPE name(Settings* self, BOOL value) { \
    state[self->view].settings[index] = value;                        \
    return S_OK;                                                      \
  }
/* The numbers are positions in State.settings and also what a test passes to FakeWebView_Setting,
   so all three must agree. PutZoom with FALSE on view 2 sets state[2].settings[5] to 0. */
SETTING(PutDevTools, 0)
SETTING(PutContextMenus, 1)
SETTING(PutBrowserKeys, 2)
SETTING(PutNonClient, 3)
SETTING(PutStatusBar, 4)
SETTING(PutZoom, 5)

/* ---- controller ---- */

static HRESULT STDMETHODCALLTYPE PutBounds(Controller* self, RECT r) {
  state[self->view].bounds = r;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PutVisible(Controller* self, BOOL v) {
  state[self->view].visible = v;
  return S_OK;
}
/* Returns the view made together with this controller. Each call gives the same object. */
static HRESULT STDMETHODCALLTYPE GetView(Controller* self, ICoreWebView2** out) {
  *out = (ICoreWebView2*)&views[self->view];
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PutBackground(Controller* self, COREWEBVIEW2_COLOR c) {
  state[self->view].background = c;
  return S_OK;
}
/* Sets the flag and leaves the rest of the entry alone, so a test can still read what the host did
   before it closed the view. */
static HRESULT STDMETHODCALLTYPE Close(Controller* self) {
  state[self->view].closed = TRUE;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE MoveFocus(Controller* self, COREWEBVIEW2_MOVE_FOCUS_REASON r) {
  (void)r;
  /* Counted rather than flagged, so a test can tell a repeated focus from a single one. */
  state[self->view].focused++;
  return S_OK;
}

/* ---- web view ---- */

static HRESULT STDMETHODCALLTYPE GetSettings(View* self, ICoreWebView2Settings** out) {
  *out = (ICoreWebView2Settings*)&settings[self->view];
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE Navigate(View* self, LPCWSTR uri) {
  /* Nothing is loaded and no event follows: the test reports the page as loaded with
     FakeWebView_Loaded. A further navigation replaces the recorded address. */
  state[self->view].navigated = Copy(uri);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE AddFilter(View* self, LPCWSTR uri,
                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT ctx) {
  (void)ctx;
  /* The filter is recorded but not applied; FakeWebView_Request delivers any address, whether it
     matches or not. */
  state[self->view].filter = Copy(uri);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE OnResource(View* self,
                                            ICoreWebView2WebResourceRequestedEventHandler* h,
                                            EventRegistrationToken* token) {
  /* The host may release its own reference right after registering. Without this one the stored
     pointer could dangle by the time the test fires the event. */
  h->lpVtbl->AddRef(h);
  state[self->view].on_resource = h;
  /* Each kind of event gets a fixed token. The methods that remove a handler stay stubs, so the
     tokens are never looked up. */
  token->value = 1;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE OnMessage(View* self,
                                           ICoreWebView2WebMessageReceivedEventHandler* h,
                                           EventRegistrationToken* token) {
  h->lpVtbl->AddRef(h);
  state[self->view].on_message = h;
  token->value = 2;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE OnLoaded(View* self,
                                          ICoreWebView2NavigationCompletedEventHandler* h,
                                          EventRegistrationToken* token) {
  h->lpVtbl->AddRef(h);
  state[self->view].on_loaded = h;
  token->value = 3;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PostJson(View* self, LPCWSTR json) {
  State* s = &state[self->view];
  /* Past 64 messages the call still succeeds but the message is dropped, so the count stops at 64. */
  if (s->n_posted < MAX_POSTED) s->posted[s->n_posted++] = Copy(json);
  return S_OK;
}

/* ---- responses, requests and event arguments ---- */

typedef struct {
  ICoreWebView2WebResourceResponseVtbl* lpVtbl;
  IStream* content;
  int status;
  wchar_t* headers;
} Response;
static ICoreWebView2WebResourceResponseVtbl response_vtbl;
/* Slots are handed out in order and not reused, so a process can answer 256 requests in all; after
   that CreateResponse fails with E_OUTOFMEMORY. */
static Response responses[256];
static int n_responses;

static HRESULT STDMETHODCALLTYPE CreateResponse(void* self, IStream* content, int status,
                                                LPCWSTR reason, LPCWSTR headers,
                                                ICoreWebView2WebResourceResponse** out) {
  (void)self;
  (void)reason;
  if (n_responses == 256) return E_OUTOFMEMORY;
  Response* r = &responses[n_responses++];
  r->lpVtbl = &response_vtbl;
  /* The body is read only after the host's handler has returned, when the host may have released
     its stream. A response without a body passes null. */
  if (content) content->lpVtbl->AddRef(content);
  r->content = content;
  r->status = status;
  r->headers = Copy(headers);
  *out = (ICoreWebView2WebResourceResponse*)r;
  return S_OK;
}

/* A single request object for all views: requests are played one at a time, and uri points into
   the test's string while one runs. */
static struct {
  ICoreWebView2WebResourceRequestVtbl* lpVtbl;
  const wchar_t* uri;
} request;
static ICoreWebView2WebResourceRequestVtbl request_vtbl;
static HRESULT STDMETHODCALLTYPE GetUri(void* self, LPWSTR* out) {
  (void)self;
  *out = CoCopy(request.uri);
  return S_OK;
}

/* Carries the answer back: the host's handler stores it through PutResponse, and
   FakeWebView_Request reads it after the handler returns. */
static struct {
  ICoreWebView2WebResourceRequestedEventArgsVtbl* lpVtbl;
  Response* response;
} resource_args;
static ICoreWebView2WebResourceRequestedEventArgsVtbl resource_args_vtbl;
static HRESULT STDMETHODCALLTYPE GetRequest(void* self, ICoreWebView2WebResourceRequest** out) {
  (void)self;
  *out = (ICoreWebView2WebResourceRequest*)&request;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE PutResponse(void* self, ICoreWebView2WebResourceResponse* r) {
  (void)self;
  /* The cast holds for responses made by CreateResponse, which have the Response layout. */
  resource_args.response = (Response*)r;
  return S_OK;
}

/* Both strings are borrowed from the test for the length of one FakeWebView_Message call; the host
   gets its own copies through the getters. */
static struct {
  ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
  const wchar_t* source;
  const wchar_t* json;
} message_args;
static ICoreWebView2WebMessageReceivedEventArgsVtbl message_args_vtbl;
static HRESULT STDMETHODCALLTYPE GetSource(void* self, LPWSTR* out) {
  (void)self;
  *out = CoCopy(message_args.source);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE GetJson(void* self, LPWSTR* out) {
  (void)self;
  *out = CoCopy(message_args.json);
  return S_OK;
}

static struct { ICoreWebView2NavigationCompletedEventArgsVtbl* lpVtbl; } loaded_args;
static ICoreWebView2NavigationCompletedEventArgsVtbl loaded_args_vtbl;
/* Every load reported through FakeWebView_Loaded counts as successful; a failed navigation cannot
   be played. */
static HRESULT STDMETHODCALLTYPE GetSuccess(void* self, BOOL* out) {
  (void)self;
  *out = TRUE;
  return S_OK;
}

/* ---- environment ---- */

static HRESULT STDMETHODCALLTYPE CreateController(
    void* self, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
  (void)self;
  if (n_views == MAX_VIEWS) return E_OUTOFMEMORY;
  /* The slot is taken before the handler runs, so a host that creates another view from inside it
     gets the next index. */
  int i = n_views++;
  state[i].parent = parent;
  /* BOOL writes give 0 or 1, which leaves -1 free to mean "never written". */
  for (int k = 0; k < 6; ++k) state[i].settings[k] = -1;
  settings[i].lpVtbl = &settings_vtbl;
  settings[i].view = i;
  controllers[i].lpVtbl = &controller_vtbl;
  controllers[i].view = i;
  views[i].lpVtbl = &view_vtbl;
  views[i].view = i;
  /* The handler runs before this function returns, while the real runtime answers later through
     the message loop. The host's setup of the view is thus complete when its call comes back, and
     a test need not wait for it. */
  return h->lpVtbl->Invoke(h, S_OK, (ICoreWebView2Controller*)&controllers[i]);
}

/* The cast is needed because the methods take their own struct as self. It also switches off the
   compiler's type check, so a method's parameters must be compared with WebView2.h by hand. */
#define SET(vt, field, fn) (vt).field = (void*)(fn)

static void Init(void) {
  /* The host may ask for an environment more than once. Later calls find the tables filled and
     leave the recorded views as they are. */
  static int done;
  if (done) return;
  done = 1;
  Stub(&settings_vtbl, sizeof settings_vtbl);
  SET(settings_vtbl, QueryInterface, AnyInterface);
  SET(settings_vtbl, AddRef, Keep);
  SET(settings_vtbl, Release, Keep);
  SET(settings_vtbl, put_AreDevToolsEnabled, PutDevTools);
  SET(settings_vtbl, put_AreDefaultContextMenusEnabled, PutContextMenus);
  SET(settings_vtbl, put_IsStatusBarEnabled, PutStatusBar);
  SET(settings_vtbl, put_IsZoomControlEnabled, PutZoom);
  SET(settings_vtbl, put_AreBrowserAcceleratorKeysEnabled, PutBrowserKeys);
  /* This setter first appears in the ninth settings interface, which is why the table has that
     type. */
  SET(settings_vtbl, put_IsNonClientRegionSupportEnabled, PutNonClient);
  Stub(&controller_vtbl, sizeof controller_vtbl);
  SET(controller_vtbl, QueryInterface, AnyInterface);
  SET(controller_vtbl, AddRef, Keep);
  SET(controller_vtbl, Release, Keep);
  SET(controller_vtbl, put_Bounds, PutBounds);
  SET(controller_vtbl, put_IsVisible, PutVisible);
  SET(controller_vtbl, get_CoreWebView2, GetView);
  SET(controller_vtbl, put_DefaultBackgroundColor, PutBackground);
  SET(controller_vtbl, Close, Close);
  SET(controller_vtbl, MoveFocus, MoveFocus);
  Stub(&view_vtbl, sizeof view_vtbl);
  SET(view_vtbl, QueryInterface, AnyInterface);
  SET(view_vtbl, AddRef, Keep);
  SET(view_vtbl, Release, Keep);
  SET(view_vtbl, get_Settings, GetSettings);
  SET(view_vtbl, Navigate, Navigate);
  SET(view_vtbl, AddWebResourceRequestedFilter, AddFilter);
  SET(view_vtbl, add_WebResourceRequested, OnResource);
  SET(view_vtbl, add_WebMessageReceived, OnMessage);
  SET(view_vtbl, add_NavigationCompleted, OnLoaded);
  SET(view_vtbl, PostWebMessageAsJson, PostJson);
  Stub(&env_vtbl, sizeof env_vtbl);
  SET(env_vtbl, QueryInterface, AnyInterface);
  SET(env_vtbl, AddRef, Keep);
  SET(env_vtbl, Release, Keep);
  SET(env_vtbl, CreateCoreWebView2Controller, CreateController);
  SET(env_vtbl, CreateWebResourceResponse, CreateResponse);
  /* Only the reference methods are filled in, so a host that reads its response back gets
     E_NOTIMPL. */
  Stub(&response_vtbl, sizeof response_vtbl);
  SET(response_vtbl, QueryInterface, AnyInterface);
  SET(response_vtbl, AddRef, Keep);
  SET(response_vtbl, Release, Keep);
  Stub(&request_vtbl, sizeof request_vtbl);
  SET(request_vtbl, QueryInterface, AnyInterface);
  SET(request_vtbl, AddRef, Keep);
  SET(request_vtbl, Release, Keep);
  SET(request_vtbl, get_Uri, GetUri);
  /* The single objects get their table here, while those in arrays get it when a slot is handed
     out. */
  request.lpVtbl = &request_vtbl;
  Stub(&resource_args_vtbl, sizeof resource_args_vtbl);
  SET(resource_args_vtbl, QueryInterface, AnyInterface);
  SET(resource_args_vtbl, AddRef, Keep);
  SET(resource_args_vtbl, Release, Keep);
  SET(resource_args_vtbl, get_Request, GetRequest);
  SET(resource_args_vtbl, put_Response, PutResponse);
  resource_args.lpVtbl = &resource_args_vtbl;
  Stub(&message_args_vtbl, sizeof message_args_vtbl);
  SET(message_args_vtbl, QueryInterface, AnyInterface);
  SET(message_args_vtbl, AddRef, Keep);
  SET(message_args_vtbl, Release, Keep);
  SET(message_args_vtbl, get_Source, GetSource);
  SET(message_args_vtbl, get_WebMessageAsJson, GetJson);
  message_args.lpVtbl = &message_args_vtbl;
  Stub(&loaded_args_vtbl, sizeof loaded_args_vtbl);
  SET(loaded_args_vtbl, QueryInterface, AnyInterface);
  SET(loaded_args_vtbl, AddRef, Keep);
  SET(loaded_args_vtbl, Release, Keep);
  SET(loaded_args_vtbl, get_IsSuccess, GetSuccess);
  loaded_args.lpVtbl = &loaded_args_vtbl;
}

/* ---- the loader's entry point ---- */

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser, PCWSTR data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
  (void)browser;
  (void)options;
  /* Has to come before the handler, which is given the environment and may call it at once. */
  Init();
  /* Holds the folder of the latest call, or null if the host passed none. */
  user_data = Copy(data);
  return h->lpVtbl->Invoke(h, S_OK, (ICoreWebView2Environment*)&env);
}

/* ---- what the tests ask ---- */

__declspec(dllexport) int FakeWebView_Count(void) { return n_views; }
__declspec(dllexport) const wchar_t* FakeWebView_UserData(void) { return user_data; }
/* Here and in the functions below the index is used as it is, so it must be less than
   FakeWebView_Count(). */
__declspec(dllexport) HWND FakeWebView_Parent(int i) { return state[i].parent; }
__declspec(dllexport) const wchar_t* FakeWebView_Navigated(int i) { return state[i].navigated; }
__declspec(dllexport) const wchar_t* FakeWebView_Filter(int i) { return state[i].filter; }
__declspec(dllexport) int FakeWebView_Setting(int i, int which) { return state[i].settings[which]; }
__declspec(dllexport) unsigned FakeWebView_Background(int i) {
  COREWEBVIEW2_COLOR c = state[i].background;
  /* Packs the colour as alpha, red, green, blue from the top byte down: 255, 16, 32, 48 gives
     0xFF102030. The casts to unsigned keep an alpha of 128 or more from shifting into a sign bit. */
  return (unsigned)c.A << 24 | (unsigned)c.R << 16 | (unsigned)c.G << 8 | c.B;
}
__declspec(dllexport) int FakeWebView_Visible(int i) { return state[i].visible; }
__declspec(dllexport) int FakeWebView_Width(int i) {
  return state[i].bounds.right - state[i].bounds.left;
}
__declspec(dllexport) int FakeWebView_Closed(int i) { return state[i].closed; }
__declspec(dllexport) int FakeWebView_Focused(int i) { return state[i].focused; }
__declspec(dllexport) int FakeWebView_Posted(int i) { return state[i].n_posted; }
/* n must be less than FakeWebView_Posted(i). The string belongs to the table, so the test does not
   free it. */
__declspec(dllexport) const wchar_t* FakeWebView_PostedAt(int i, int n) {
  return state[i].posted[n];
}

/* The page loaded. */
__declspec(dllexport) void FakeWebView_Loaded(int i) {
  ICoreWebView2NavigationCompletedEventHandler* h = state[i].on_loaded;
  /* Before the host has registered its handler, this does nothing. */
  if (h)
    h->lpVtbl->Invoke(h, (ICoreWebView2*)&views[i],
                      (ICoreWebView2NavigationCompletedEventArgs*)&loaded_args);
}

/* A request of the page: the status of the host's answer (-1: none), its body and headers. */
__declspec(dllexport) int FakeWebView_Request(int i, const wchar_t* uri, char* body, int cap,
                                              int* len, wchar_t* headers, int hcap) {
  ICoreWebView2WebResourceRequestedEventHandler* h = state[i].on_resource;
  /* Cleared first, or a request the host leaves unanswered would return the response to the one
     before. */
  resource_args.response = NULL;
  request.uri = uri;
  *len = 0;
  /* On both returns of -1 only len has been written; body and headers keep what the caller had in
     them. */
  if (h == NULL) return -1;
  h->lpVtbl->Invoke(h, (ICoreWebView2*)&views[i],
                    (ICoreWebView2WebResourceRequestedEventArgs*)&resource_args);
  /* The answer must be there when the handler returns. Deferrals are among the stubbed methods, so
     a later answer cannot be played. */
  Response* r = resource_args.response;
  if (r == NULL) return -1;
  if (r->content) {
    ULONG got = 0;
    /* One read of at most cap bytes from the stream's current position: a body of 10 bytes with a
       cap of 4 gives len 4. No zero is appended, so the caller must go by len. */
    r->content->lpVtbl->Read(r->content, body, (ULONG)cap, &got);
    *len = (int)got;
  }
  if (r->headers) wcsncpy(headers, r->headers, (size_t)hcap - 1);
  /* wcsncpy writes no end mark when the text fills the space. With hcap 8, headers of 20
     characters come back as the first 7 and a zero. hcap must be at least 1. */
  headers[hcap - 1] = 0;
  return r->status;
}

/* A message posted by a page of the given origin. */
__declspec(dllexport) void FakeWebView_Message(int i, const wchar_t* source, const wchar_t* json) {
  ICoreWebView2WebMessageReceivedEventHandler* h = state[i].on_message;
  /* Set before the handler is called, since it reads both through the shared arguments object. The
     strings must stay valid until this function returns. */
  message_args.source = source;
  message_args.json = json;
  if (h)
    h->lpVtbl->Invoke(h, (ICoreWebView2*)&views[i],
                      (ICoreWebView2WebMessageReceivedEventArgs*)&message_args);
}
