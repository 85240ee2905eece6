#pragma once

class QCoreApplication;

// Qt's own Simplified-Chinese texts (qtbase_zh_CN: the edit boxes' menus, the file dialogs), for
// what Qt draws itself. False when the translation is not installed; the program goes on.
bool installQtChinese(QCoreApplication& app);
