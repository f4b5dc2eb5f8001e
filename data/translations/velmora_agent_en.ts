<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>agent</name>
    <message>
        <source>Online</source>
        <extracomment>Tray tooltip after the product name while the service link is up</extracomment>
        <translation>Online</translation>
    </message>
    <message>
        <source>Offline</source>
        <extracomment>Tray tooltip after the product name while the service link is down</extracomment>
        <translation>Offline</translation>
    </message>
    <message>
        <source>About</source>
        <extracomment>The one entry of the tray icon's context menu</extracomment>
        <translation>About</translation>
    </message>
</context>
<context>
    <name>appl_about</name>
    <message>
        <source>About</source>
        <extracomment>Title of the About window</extracomment>
        <translation>About</translation>
    </message>
    <message>
        <source>Name</source>
        <extracomment>Label before the product name</extracomment>
        <translation>Name</translation>
    </message>
    <message>
        <source>Version</source>
        <extracomment>Label before the version number</extracomment>
        <translation>Version</translation>
    </message>
</context>
<context>
    <name>msgDialog</name>
    <message>
        <source>Error</source>
        <extracomment>Title of a service message of level error</extracomment>
        <translation>Error</translation>
    </message>
    <message>
        <source>Warning</source>
        <extracomment>Title of a service message of level warning</extracomment>
        <translation>Warning</translation>
    </message>
    <message>
        <source>Information</source>
        <extracomment>Title of any other service message</extracomment>
        <translation>Information</translation>
    </message>
</context>
<context>
    <name>notify</name>
    <message>
        <source>Your session will end soon</source>
        <extracomment>Title of the desktop notification shown when the idle limit is close</extracomment>
        <translation>Your session will end soon</translation>
    </message>
    <message>
        <source>You have been inactive for too long. Your session will end at %1 (in %2 min) unless you resume working. Save your work.</source>
        <extracomment>Body of the idle notification; %1 is the end time (HH:MM), %2 the minutes until then</extracomment>
        <translation>You have been inactive for too long. Your session will end at %1 (in %2 min) unless you resume working. Save your work.</translation>
    </message>
    <message>
        <source>Session time almost over</source>
        <extracomment>Title of the desktop notification shown when the maximum session length is close</extracomment>
        <translation>Session time almost over</translation>
    </message>
    <message>
        <source>Your session reaches its maximum length and will end at %1 (in %2 min). Save your work now.</source>
        <extracomment>Body of the session notification; %1 is the end time (HH:MM), %2 the minutes until then</extracomment>
        <translation>Your session reaches its maximum length and will end at %1 (in %2 min). Save your work now.</translation>
    </message>
    <message>
        <source>%1 more minutes</source>
        <extracomment>Label of the action and button that ask for more time; %1 is the number of minutes</extracomment>
        <translation>%1 more minutes</translation>
    </message>
    <message>
        <source>No more time</source>
        <extracomment>Title of the notice shown when the request for more time was refused; the body is the service's reason</extracomment>
        <translation>No more time</translation>
    </message>
</context>
<context>
    <name>countdown</name>
    <message>
        <source>You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.</source>
        <extracomment>Countdown window of the idle limit; %1 is the seconds left</extracomment>
        <translation>You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.</translation>
    </message>
    <message>
        <source>Your session ends in %1 s. Unsaved work will be lost.</source>
        <extracomment>Countdown window of the maximum session; %1 is the seconds left</extracomment>
        <translation>Your session ends in %1 s. Unsaved work will be lost.</translation>
    </message>
</context>
</TS>
