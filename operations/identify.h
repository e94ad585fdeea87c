#ifndef IDENTIFY_H
#define IDENTIFY_H

class DeviceLink;

// Points the client at the target and reads the device type tag. True for
// an XG device; commError tells that no 4-byte answer came. With
// showMessages, a failed read or another tag is told as a "Communication
// Error".
bool probeDeviceType(DeviceLink &link, bool showMessages, bool &commError);

#endif // IDENTIFY_H
