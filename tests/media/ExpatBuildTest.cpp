// The program reads XML through Expat's UTF-16 build, while libraries it loads (fontconfig under Qt's
// platform plugins) use the UTF-8 build by the same symbol names. The program must not hand its build
// to them: a library that looks Expat up by name gets the UTF-8 build, whose element names are bytes.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include <expat.h>

namespace {

static_assert(sizeof(XML_Char) == 2, "the program is compiled for Expat's UTF-16 build");

using ParserCreate = void* (*)(const char*);
using SetStartElementHandler = void (*)(void*, void (*)(void*, const char*, const char**));
using SetUserData = void (*)(void*, void*);
using Parse = int (*)(void*, const char*, int, int);
using ParserFree = void (*)(void*);

void onStart(void* userData, const char* name, const char**)
{
    *static_cast<std::string*>(userData) = name;
}

TEST(ExpatBuild, LibrariesLoadedLaterGetTheUtf8BuildByName)
{
    // What a library loaded by the program (fontconfig) does: call Expat through the global scope.
    void* const utf8Build = dlopen("libexpat.so.1", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(utf8Build, nullptr) << dlerror();
    const auto create = reinterpret_cast<ParserCreate>(dlsym(RTLD_DEFAULT, "XML_ParserCreate"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(create), dlsym(utf8Build, "XML_ParserCreate"));

    void* const parser = create(nullptr);
    std::string element;
    reinterpret_cast<SetUserData>(dlsym(RTLD_DEFAULT, "XML_SetUserData"))(parser, &element);
    reinterpret_cast<SetStartElementHandler>(dlsym(RTLD_DEFAULT, "XML_SetStartElementHandler"))(parser, &onStart);
    const char document[] = "<fontconfig/>";
    EXPECT_EQ(reinterpret_cast<Parse>(dlsym(RTLD_DEFAULT, "XML_Parse"))(
                  parser, document, static_cast<int>(std::strlen(document)), 1),
        1);
    reinterpret_cast<ParserFree>(dlsym(RTLD_DEFAULT, "XML_ParserFree"))(parser);
    EXPECT_EQ(element, "fontconfig");

    // The program's own calls still bind to the UTF-16 build: names arrive as 16-bit units.
    XML_Parser own = XML_ParserCreate(nullptr);
    std::u16string ownElement;
    XML_SetUserData(own, &ownElement);
    XML_SetStartElementHandler(own, [](void* userData, const XML_Char* name, const XML_Char**) {
        *static_cast<std::u16string*>(userData) = reinterpret_cast<const char16_t*>(name);
    });
    EXPECT_EQ(XML_Parse(own, document, static_cast<int>(std::strlen(document)), 1), XML_STATUS_OK);
    XML_ParserFree(own);
    EXPECT_EQ(ownElement, u"fontconfig");
    dlclose(utf8Build);
}

} // namespace
