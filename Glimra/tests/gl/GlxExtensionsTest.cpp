// GlxExtensionsTest.cpp - the GLX forms of swap groups and GPU association:
// on the software rasteriser, which offers neither extension, every answer
// is false or 0; through a table of our own in place of glXGetProcAddressARB,
// the entry points are resolved by name and called in order with the
// current display, drawable, screen and context.
#include "gl/GLTestSupport.hpp"

#include <Glimra/gl/GPUAssociation.hpp>
#include <Glimra/gl/GlxEntryPoints.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/SwapGroups.hpp>

#include <QtGui/QOpenGLContext>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Last: the X and GLX headers define macros (None, Bool) that would rewrite
// names in the headers above.
#include <QtPlatformHeaders/QGLXNativeContext>

#include <GL/glx.h>
#include <GL/glxext.h>

namespace
{
  // What the table's driver answers, and every call made to it.
  struct GlxTableAnswers
  {
    std::vector<std::string> calls;
    std::string extensions = "GLX_ARB_create_context GLX_NV_swap_group GLX_AMD_gpu_association";
    Display* display = reinterpret_cast<Display*>(uintptr_t(0xd15));
    GLXDrawable drawable = 0xd7a;
    GLXContext context = reinterpret_cast<GLXContext>(uintptr_t(0xc07));
    int screen = 2;
    GLuint maxGroups = 4;
    GLuint maxBarriers = 1;
    /// The answer of every swap-group function but the join.
    Bool answer = True;
    Bool joinAnswer = True;
    unsigned gpuCount = 3;
    bool fillsGpuRam = true;
  };

  GlxTableAnswers* s_table = nullptr;

  std::string glxHex(const void* pointer) { return QString::number(quintptr(pointer), 16).toStdString(); }

  std::string glxArgs(std::initializer_list<std::string> values)
  {
    std::string text = "(";
    for (const std::string& value : values)
      text += (text.size() > 1 ? ", " : "") + value;
    return text + ")";
  }

  void glxCall(const char* name, std::initializer_list<std::string> values)
  {
    s_table->calls.push_back(name + glxArgs(values));
  }

  std::string glxDisplay(Display* display) { return "dpy " + glxHex(display); }

  Display* tableGetCurrentDisplay()
  {
    glxCall("glXGetCurrentDisplay", {});
    return s_table->display;
  }
  GLXDrawable tableGetCurrentDrawable()
  {
    glxCall("glXGetCurrentDrawable", {});
    return s_table->drawable;
  }
  GLXContext tableGetCurrentContext()
  {
    glxCall("glXGetCurrentContext", {});
    return s_table->context;
  }
  int tableQueryContext(Display* display, GLXContext context, int attribute, int* value)
  {
    glxCall("glXQueryContext", {glxDisplay(display), glxHex(context), attribute == GLX_SCREEN ? "GLX_SCREEN" : "?"});
    *value = s_table->screen;
    return Success;
  }
  const char* tableQueryExtensionsString(Display* display, int screen)
  {
    glxCall("glXQueryExtensionsString", {glxDisplay(display), std::to_string(screen)});
    return s_table->extensions.c_str();
  }
  Bool tableJoinSwapGroup(Display* display, GLXDrawable drawable, GLuint group)
  {
    glxCall("glXJoinSwapGroupNV",
            {glxDisplay(display), glxHex(reinterpret_cast<void*>(drawable)), std::to_string(group)});
    return s_table->joinAnswer;
  }
  Bool tableBindSwapBarrier(Display* display, GLuint group, GLuint barrier)
  {
    glxCall("glXBindSwapBarrierNV", {glxDisplay(display), std::to_string(group), std::to_string(barrier)});
    return s_table->answer;
  }
  Bool tableQuerySwapGroup(Display* display, GLXDrawable drawable, GLuint* group, GLuint* barrier)
  {
    glxCall("glXQuerySwapGroupNV", {glxDisplay(display), glxHex(reinterpret_cast<void*>(drawable))});
    *group = 6;
    *barrier = 1;
    return s_table->answer;
  }
  Bool tableQueryMaxSwapGroups(Display* display, int screen, GLuint* maxGroups, GLuint* maxBarriers)
  {
    glxCall("glXQueryMaxSwapGroupsNV", {glxDisplay(display), std::to_string(screen)});
    *maxGroups = s_table->maxGroups;
    *maxBarriers = s_table->maxBarriers;
    return s_table->answer;
  }
  Bool tableQueryFrameCount(Display* display, int screen, GLuint* count)
  {
    glxCall("glXQueryFrameCountNV", {glxDisplay(display), std::to_string(screen)});
    *count = 1234;
    return s_table->answer;
  }
  Bool tableResetFrameCount(Display* display, int screen)
  {
    glxCall("glXResetFrameCountNV", {glxDisplay(display), std::to_string(screen)});
    return s_table->answer;
  }
  unsigned tableGetGPUIDs(unsigned maxCount, unsigned* ids)
  {
    glxCall("glXGetGPUIDsAMD", {std::to_string(maxCount), ids ? "ids" : "null"});
    return s_table->gpuCount;
  }
  unsigned tableGetContextGPUID(GLXContext context)
  {
    glxCall("glXGetContextGPUIDAMD", {glxHex(context)});
    return context ? 2 : 0;
  }
  int tableGetGPUInfo(unsigned id, int property, GLenum dataType, unsigned size, void* data)
  {
    glxCall("glXGetGPUInfoAMD", {std::to_string(id), glxHex(reinterpret_cast<void*>(intptr_t(property))),
                                 glxHex(reinterpret_cast<void*>(intptr_t(dataType))), std::to_string(size),
                                 std::to_string(*static_cast<unsigned*>(data))});
    if (!s_table->fillsGpuRam)
      return 0;
    *static_cast<unsigned*>(data) = 8192;
    return 1;
  }

  // The entry point's type is named where the GLX header gives one, so a
  // table function of another signature does not compile.
  template <typename F>
  Glimra::Glx::Function glxEntry(F function)
  {
    return reinterpret_cast<Glimra::Glx::Function>(function);
  }

  // Every lookup is recorded; names the table lacks get nullptr.
  Glimra::Glx::Function tableProcAddress(const unsigned char* name)
  {
    static const std::map<std::string, Glimra::Glx::Function> entries = {
      {"glXGetCurrentDisplay", glxEntry(&tableGetCurrentDisplay)},
      {"glXGetCurrentDrawable", glxEntry(&tableGetCurrentDrawable)},
      {"glXGetCurrentContext", glxEntry(&tableGetCurrentContext)},
      {"glXQueryContext", glxEntry(&tableQueryContext)},
      {"glXQueryExtensionsString", glxEntry(&tableQueryExtensionsString)},
      {"glXJoinSwapGroupNV", glxEntry<PFNGLXJOINSWAPGROUPNVPROC>(&tableJoinSwapGroup)},
      {"glXBindSwapBarrierNV", glxEntry<PFNGLXBINDSWAPBARRIERNVPROC>(&tableBindSwapBarrier)},
      {"glXQuerySwapGroupNV", glxEntry<PFNGLXQUERYSWAPGROUPNVPROC>(&tableQuerySwapGroup)},
      {"glXQueryMaxSwapGroupsNV", glxEntry<PFNGLXQUERYMAXSWAPGROUPSNVPROC>(&tableQueryMaxSwapGroups)},
      {"glXQueryFrameCountNV", glxEntry<PFNGLXQUERYFRAMECOUNTNVPROC>(&tableQueryFrameCount)},
      {"glXResetFrameCountNV", glxEntry<PFNGLXRESETFRAMECOUNTNVPROC>(&tableResetFrameCount)},
      {"glXGetGPUIDsAMD", glxEntry<PFNGLXGETGPUIDSAMDPROC>(&tableGetGPUIDs)},
      {"glXGetContextGPUIDAMD", glxEntry<PFNGLXGETCONTEXTGPUIDAMDPROC>(&tableGetContextGPUID)},
      {"glXGetGPUInfoAMD", glxEntry<PFNGLXGETGPUINFOAMDPROC>(&tableGetGPUInfo)},
    };
    const std::string text(reinterpret_cast<const char*>(name));
    s_table->calls.push_back("resolve " + text);
    const auto it = entries.find(text);
    return it == entries.end() ? nullptr : it->second;
  }

  // The table in place of glXGetProcAddressARB for one test.
  class GlxResolverTable : public testing::Test
  {
  protected:
    void SetUp() override
    {
      s_table = &table;
      Glimra::Glx::setProcAddressResolverForTesting(&tableProcAddress);
    }
    void TearDown() override
    {
      Glimra::Glx::setProcAddressResolverForTesting(nullptr);
      s_table = nullptr;
    }

    /// The calls made since the last look, which are then forgotten.
    std::vector<std::string> takeCalls() { return std::exchange(table.calls, {}); }

    GlxTableAnswers table;
    const std::string dpy = "dpy d15";
  };

  using Calls = std::vector<std::string>;

  // The current state and the screen's extension string, as every
  // construction and support test reads them.
  Calls glxSupportCalls(const std::string& dpy)
  {
    return {"resolve glXGetCurrentDisplay",     "glXGetCurrentDisplay()",
            "resolve glXGetCurrentDrawable",    "glXGetCurrentDrawable()",
            "resolve glXGetCurrentContext",     "glXGetCurrentContext()",
            "resolve glXQueryContext",          "glXQueryContext(" + dpy + ", c07, GLX_SCREEN)",
            "resolve glXQueryExtensionsString", "glXQueryExtensionsString(" + dpy + ", 2)"};
  }

  // The current display and drawable as each operation reads them.
  Calls glxCurrentCalls()
  {
    return {"resolve glXGetCurrentDisplay", "glXGetCurrentDisplay()",       "resolve glXGetCurrentDrawable",
            "glXGetCurrentDrawable()",      "resolve glXGetCurrentContext", "glXGetCurrentContext()"};
  }

  Calls glxScreenCalls(const std::string& dpy)
  {
    Calls calls = glxCurrentCalls();
    calls.insert(calls.end(), {"resolve glXQueryContext", "glXQueryContext(" + dpy + ", c07, GLX_SCREEN)"});
    return calls;
  }

  Calls glxJoin(Calls calls, const Calls& more)
  {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  }
}

// The software rasteriser offers neither extension: the wrappers read its
// real extension string (a GLX extension it has is found, so the answer is
// the driver's) and answer false and 0; the render driver's set-up fails.
TEST(GlxExtensions, SoftwareRasteriserOffersNeitherExtension)
{
  GlimraGLTest::Driver fixture;
  const Glimra::Glx::Current state = Glimra::Glx::current();
  ASSERT_NE(state.display, nullptr) << "no current GLX context";
  EXPECT_NE(state.drawable, 0u);
  EXPECT_EQ(state.context, qvariant_cast<QGLXNativeContext>(fixture.context().context().nativeHandle()).context());
  const QByteArray extensions = Glimra::Glx::extensions(state, Glimra::Glx::screen(state));
  EXPECT_TRUE(Glimra::Glx::listsExtension(extensions, "GLX_ARB_create_context")) << extensions.constData();
  EXPECT_FALSE(Glimra::Glx::listsExtension(extensions, "GLX_NV_swap_group")) << extensions.constData();
  EXPECT_FALSE(Glimra::Glx::listsExtension(extensions, "GLX_AMD_gpu_association")) << extensions.constData();
  // The driver hands out a function for any name, offered or not.
  EXPECT_NE(Glimra::Glx::procAddress("glXJoinSwapGroupNV"), nullptr);

  Glimra::SwapGroups groups(0);
  EXPECT_FALSE(groups.isExtensionSupported());
  unsigned a = 7, b = 7;
  EXPECT_FALSE(groups.queryMaxSwapGroup(a, b));
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(0u, 0u));
  EXPECT_FALSE(groups.joinSwapGroup(1));
  EXPECT_FALSE(fixture.driver().setupSwapGroup(1, 0));

  EXPECT_FALSE(Glimra::GPUAssociation::isSupported());
  EXPECT_EQ(Glimra::GPUAssociation::numGPUs(), 0u);
  EXPECT_EQ(Glimra::GPUAssociation::gpuId(fixture.context().context()), 0u);
  EXPECT_EQ(Glimra::GPUAssociation::gpuRam(0), 0u);
}

// Whole words only, anywhere in the list.
TEST(GlxExtensions, ExtensionListMatchesWholeNames)
{
  struct Row
  {
    QByteArray list;
    const char* name;
    bool listed;
  };
  for (const Row& row :
       {Row{"GLX_NV_swap_group", "GLX_NV_swap_group", true},
        Row{"GLX_A GLX_NV_swap_group GLX_B", "GLX_NV_swap_group", true},
        Row{"GLX_A GLX_NV_swap_group ", "GLX_NV_swap_group", true},
        Row{"GLX_NV_swap_groups GLX_NV_swap_group", "GLX_NV_swap_group", true},
        Row{"GLX_NV_swap_groups", "GLX_NV_swap_group", false}, Row{"XGLX_NV_swap_group", "GLX_NV_swap_group", false},
        Row{"", "GLX_NV_swap_group", false}, Row{"GLX_A", "", false}})
    EXPECT_EQ(Glimra::Glx::listsExtension(row.list, row.name), row.listed) << row.list.constData() << " / " << row.name;
}

// With the extension offered: the six entry points are resolved once, in
// order, after the extension string; each operation then calls its entry
// point with the current display and drawable, or the current context's
// screen, and passes the driver's answers on.
TEST_F(GlxResolverTable, SwapGroupsResolveInOrderAndCallWithTheCurrentDrawable)
{
  Glimra::SwapGroups groups(9);
  EXPECT_EQ(takeCalls(),
            glxJoin(glxSupportCalls(dpy),
                    {"resolve glXQueryMaxSwapGroupsNV", "resolve glXJoinSwapGroupNV", "resolve glXBindSwapBarrierNV",
                     "resolve glXQuerySwapGroupNV", "resolve glXQueryFrameCountNV", "resolve glXResetFrameCountNV"}));
  EXPECT_TRUE(groups.isExtensionSupported());
  EXPECT_EQ(takeCalls(), Calls());

  EXPECT_TRUE(groups.joinSwapGroup(3));
  EXPECT_EQ(takeCalls(), glxJoin(glxCurrentCalls(), {"glXJoinSwapGroupNV(" + dpy + ", d7a, 3)"}));
  EXPECT_TRUE(groups.bindSwapBarrier(3, 1));
  EXPECT_EQ(takeCalls(), glxJoin(glxCurrentCalls(), {"glXBindSwapBarrierNV(" + dpy + ", 3, 1)"}));
  unsigned a = 0, b = 0;
  EXPECT_TRUE(groups.queryMaxSwapGroup(a, b));
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(4u, 1u));
  EXPECT_EQ(takeCalls(), glxJoin(glxScreenCalls(dpy), {"glXQueryMaxSwapGroupsNV(" + dpy + ", 2)"}));
  EXPECT_TRUE(groups.querySwapGroup(a, b));
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(6u, 1u));
  EXPECT_EQ(takeCalls(), glxJoin(glxCurrentCalls(), {"glXQuerySwapGroupNV(" + dpy + ", d7a)"}));
  EXPECT_TRUE(groups.queryFrameCount(a));
  EXPECT_EQ(a, 1234u);
  EXPECT_EQ(takeCalls(), glxJoin(glxScreenCalls(dpy), {"glXQueryFrameCountNV(" + dpy + ", 2)"}));
  EXPECT_TRUE(groups.resetFrameCount());
  EXPECT_EQ(takeCalls(), glxJoin(glxScreenCalls(dpy), {"glXResetFrameCountNV(" + dpy + ", 2)"}));

  // The driver's refusals come back as false, with the out-values 0.
  table.answer = False;
  table.joinAnswer = False;
  EXPECT_FALSE(groups.joinSwapGroup(3));
  EXPECT_FALSE(groups.queryMaxSwapGroup(a, b));
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(0u, 0u));
  EXPECT_FALSE(groups.queryFrameCount(a));
  EXPECT_EQ(a, 0u);
  EXPECT_FALSE(groups.resetFrameCount());
}

// The render driver joins the group only when the extension is there and
// the driver reports at least one group; it binds no barrier.
TEST_F(GlxResolverTable, RenderDriverJoinsOnlyWhereTheDriverHasGroups)
{
  const std::string resolveSix[] = {"resolve glXQueryMaxSwapGroupsNV", "resolve glXJoinSwapGroupNV",
                                    "resolve glXBindSwapBarrierNV",    "resolve glXQuerySwapGroupNV",
                                    "resolve glXQueryFrameCountNV",    "resolve glXResetFrameCountNV"};
  const Calls constructed = glxJoin(glxSupportCalls(dpy), Calls(std::begin(resolveSix), std::end(resolveSix)));
  const Calls queried = glxJoin(glxScreenCalls(dpy), {"glXQueryMaxSwapGroupsNV(" + dpy + ", 2)"});
  const Calls joined = glxJoin(glxCurrentCalls(), {"glXJoinSwapGroupNV(" + dpy + ", d7a, 5)"});
  struct Case
  {
    const char* name;
    std::string extensions;
    GLuint maxGroups;
    Bool maxAnswer;
    Bool joinAnswer;
    bool result;
    Calls calls;
  };
  const std::vector<Case> cases = {
    {"offered with groups", table.extensions, 4, True, True, true, glxJoin(glxJoin(constructed, queried), joined)},
    {"join refused", table.extensions, 4, True, False, false, glxJoin(glxJoin(constructed, queried), joined)},
    {"no groups", table.extensions, 0, True, True, false, glxJoin(constructed, queried)},
    {"maximum refused", table.extensions, 4, False, True, false, glxJoin(constructed, queried)},
    {"not offered", "GLX_ARB_create_context GLX_NV_swap_groups", 4, True, True, false, glxSupportCalls(dpy)},
  };
  GlimraGLTest::Driver fixture;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    table.extensions = c.extensions;
    table.maxGroups = c.maxGroups;
    table.answer = c.maxAnswer;
    table.joinAnswer = c.joinAnswer;
    takeCalls();
    EXPECT_EQ(fixture.driver().setupSwapGroup(5, 1), c.result);
    EXPECT_EQ(takeCalls(), c.calls);
  }
}

// Without the extension in the string, no swap-group function is resolved
// or called, though the driver would hand them out.
TEST_F(GlxResolverTable, SwapGroupsWithoutTheExtensionCallNothing)
{
  table.extensions = "GLX_ARB_create_context";
  Glimra::SwapGroups groups(0);
  EXPECT_EQ(takeCalls(), glxSupportCalls(dpy));
  EXPECT_FALSE(groups.isExtensionSupported());
  unsigned a = 7, b = 7;
  EXPECT_FALSE(groups.joinSwapGroup(1));
  EXPECT_FALSE(groups.bindSwapBarrier(1, 1));
  EXPECT_FALSE(groups.queryMaxSwapGroup(a, b));
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(0u, 0u));
  a = b = 7;
  EXPECT_FALSE(groups.querySwapGroup(a, b));
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(0u, 0u));
  a = 7;
  EXPECT_FALSE(groups.queryFrameCount(a));
  EXPECT_EQ(a, 0u);
  EXPECT_FALSE(groups.resetFrameCount());
  EXPECT_EQ(takeCalls(), Calls());

  // No current context: nothing past the display is asked.
  table.extensions = "GLX_NV_swap_group";
  table.display = nullptr;
  Glimra::SwapGroups withoutContext(0);
  EXPECT_FALSE(withoutContext.isExtensionSupported());
  EXPECT_EQ(takeCalls(), Calls({"resolve glXGetCurrentDisplay", "glXGetCurrentDisplay()"}));
}

// GPU association: looked up by name on every call after the extension
// string; the GPU count asks with a count of 0 and no array, the context's
// GPU with its GLX handle, the memory with the RAM property as one unsigned
// preset to 0.
TEST_F(GlxResolverTable, GpuAssociationCallsWithTheContextsGlxHandle)
{
  const Calls support = glxSupportCalls(dpy);
  EXPECT_TRUE(Glimra::GPUAssociation::isSupported());
  EXPECT_EQ(takeCalls(), glxJoin(support, {"resolve glXGetGPUIDsAMD"}));
  EXPECT_EQ(Glimra::GPUAssociation::numGPUs(), 3u);
  EXPECT_EQ(takeCalls(),
            glxJoin(support, {"resolve glXGetGPUIDsAMD", "resolve glXGetGPUIDsAMD", "glXGetGPUIDsAMD(0, null)"}));

  GlimraGLTest::Context context;
  ASSERT_TRUE(context.isValid());
  const GLXContext handle = qvariant_cast<QGLXNativeContext>(context.context().nativeHandle()).context();
  ASSERT_NE(handle, nullptr);
  takeCalls();
  EXPECT_EQ(Glimra::GPUAssociation::gpuId(context.context()), 2u);
  EXPECT_EQ(takeCalls(),
            glxJoin(support, {"resolve glXGetContextGPUIDAMD", "glXGetContextGPUIDAMD(" + glxHex(handle) + ")"}));
  // A context that was never created has no GLX handle: asked with null.
  QOpenGLContext uncreated;
  EXPECT_EQ(Glimra::GPUAssociation::gpuId(uncreated), 0u);
  EXPECT_EQ(takeCalls(), glxJoin(support, {"resolve glXGetContextGPUIDAMD", "glXGetContextGPUIDAMD(0)"}));

  EXPECT_EQ(Glimra::GPUAssociation::gpuRam(1), 8192u);
  EXPECT_EQ(takeCalls(), glxJoin(support, {"resolve glXGetGPUInfoAMD", "glXGetGPUInfoAMD(1, 21a3, 1405, 1, 0)"}));
  table.fillsGpuRam = false;
  EXPECT_EQ(Glimra::GPUAssociation::gpuRam(1), 0u);
}

// Without the extension in the string nothing of it is called.
TEST_F(GlxResolverTable, GpuAssociationWithoutTheExtensionCallsNothing)
{
  table.extensions = "GLX_ARB_create_context GLX_AMD_gpu_associations";
  GlimraGLTest::Context context;
  ASSERT_TRUE(context.isValid());
  takeCalls();
  EXPECT_FALSE(Glimra::GPUAssociation::isSupported());
  EXPECT_EQ(Glimra::GPUAssociation::numGPUs(), 0u);
  EXPECT_EQ(Glimra::GPUAssociation::gpuId(context.context()), 0u);
  EXPECT_EQ(Glimra::GPUAssociation::gpuRam(0), 0u);
  for (const std::string& call : takeCalls())
    EXPECT_EQ(call.find("AMD("), std::string::npos) << call;
}
