#include "dialog.h"

// TODO(stub): replaced by the real operation.
void Dialog::on_ClearMPC_clicked() {}
