// The titles of the program's own file dialogs: ours, in the interface's language, where
// the toolkit would show the program's file name.
#include "desktop/platform/file_dialog.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop::platform {
namespace {
namespace file_dialog_test {

TEST(FileDialogTitle, SaysWhatTheDialogIsForInTheInterfacesLanguage) {
    const struct {
        FileDialogKind kind;
        const char* english;
        const char* chinese;
    } cases[] = {
        {FileDialogKind::Save, "Save File", "保存文件"},
        {FileDialogKind::OpenFile, "Choose a File", "选择文件"},
        {FileDialogKind::OpenFiles, "Choose Files", "选择文件"},
        {FileDialogKind::OpenFolder, "Choose a Folder", "选择文件夹"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(file_dialog_title(c.kind, false), c.english);
        EXPECT_EQ(file_dialog_title(c.kind, true), c.chinese);
    }
}

}  // namespace file_dialog_test
}  // namespace
}  // namespace corvane::desktop::platform
