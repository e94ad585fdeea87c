#ifndef PRODUCTION_CSV_H
#define PRODUCTION_CSV_H

#include <QString>

namespace Production
{

// One text cell of a CSV file this program writes (the batch report, pool
// report --format csv), safe to open in a spreadsheet:
//  - a cell that begins with '=', '+', '-', '@', a tab or a carriage return
//    gets a single quote in front, so that no spreadsheet takes it for a
//    formula;
//  - every control character other than CR and LF (C0, DEL, C1; the tab
//    included) is written as a visible \xHH escape, so that no escape
//    sequence reaches a terminal that shows the file; the escape is for the
//    reader, it is not undone on reading;
//  - the cell is then quoted (RFC 4180, quotes doubled) when it holds a
//    comma, a quote, CR or LF, or blanks at either end.
// Numbers (ports, exit codes) are written as numbers, not through this.
QString csvCell(const QString &text);

} // namespace Production

#endif // PRODUCTION_CSV_H
