#ifndef APPLICATIONICON_H
#define APPLICATIONICON_H

#include <QIcon>

// The program's icon in every size its resources carry that Qt can read here:
// the 16 pixel picture of the main window, then the other sizes of the Windows
// icon (32 and 64 pixels) and of the Apple icon. Needs the application object.
QIcon applicationIcon();

// Makes applicationIcon() the application's window icon, which every window
// without its own shows in its title bar: the message boxes and the About box.
void installApplicationIcon();

#endif // APPLICATIONICON_H
