#ifndef CHECKREPORT_H
#define CHECKREPORT_H
// Text pieces of the Check report (filled in by the Check work).
#endif
