#include "dialog.h"

// TODO(stub): replaced by the real operation.
void Dialog::on_selectMpc_clicked() {}
