#include "dialog.h"

// TODO(stub): replaced by the real operation.
void Dialog::on_Write_MPCX_clicked() {}
