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
        <extracomment>The one entry of the tray icon&apos;s context menu</extracomment>
        <translation>About</translation>
    </message>
    <message>
        <source>Show the message to confirm</source>
        <extracomment>Tray menu entry, present while a message waits for the user to confirm reading it</extracomment>
        <translation>Show the message to confirm</translation>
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
    <message>
        <source>I have read this</source>
        <extracomment>Button of a message that asks the user to confirm reading it</extracomment>
        <translation>I have read this</translation>
    </message>
    <message numerus="yes">
        <source>%n more message(s) after this one</source>
        <extracomment>Line under a message while others wait behind it; %n is their number</extracomment>
        <translation>
            <numerusform>%n more message after this one</numerusform>
            <numerusform>%n more messages after this one</numerusform>
        </translation>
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
        <source>Session time almost over</source>
        <extracomment>Title of the desktop notification shown when the maximum session length is close</extracomment>
        <translation>Session time almost over</translation>
    </message>
    <message>
        <source>No more time</source>
        <extracomment>Title of the notice shown when the request for more time was refused; the body is the service&apos;s reason</extracomment>
        <translation>No more time</translation>
    </message>
    <message>
        <source>You have been inactive for too long. Your session will end at %1 (%2) unless you resume working. Save your work.</source>
        <extracomment>Body of the idle notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>You have been inactive for too long. Your session will end at %1 (%2) unless you resume working. Save your work.</translation>
    </message>
    <message>
        <source>Your session reaches its maximum length and will end at %1 (%2). Save your work now.</source>
        <extracomment>Body of the session notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>Your session reaches its maximum length and will end at %1 (%2). Save your work now.</translation>
    </message>
    <message numerus="yes">
        <source>%n more minute(s)</source>
        <extracomment>Label of the action and button that ask for more time; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>%n more minute</numerusform>
            <numerusform>%n more minutes</numerusform>
        </translation>
    </message>
    <message>
        <source>Screen lock</source>
        <extracomment>Title of the desktop notification shown shortly before the idle session is locked</extracomment>
        <translation>Screen lock</translation>
    </message>
    <message>
        <source>The screen will be locked in %1 seconds.</source>
        <extracomment>Body of the notification before the idle lock; %1 is a number of seconds</extracomment>
        <translation>The screen will be locked in %1 seconds.</translation>
    </message>
    <message>
        <source>A session locked for more than %1 minutes is ended; unsaved work is lost.</source>
        <extracomment>Added to the lock notification when a locked session has a limit; %1 is a number of minutes</extracomment>
        <translation>A session locked for more than %1 minutes is ended; unsaved work is lost.</translation>
    </message>
    <message>
        <source>Locked session will end</source>
        <extracomment>Title of the desktop notification before a session locked too long is ended</extracomment>
        <translation>Locked session will end</translation>
    </message>
    <message>
        <source>This session has been locked for a long time and will end at %1 (%2) unless it is unlocked. Unsaved work will be lost.</source>
        <extracomment>Body of that notification; %1 is the end time (HH:MM), %2 the time left</extracomment>
        <translation>This session has been locked for a long time and will end at %1 (%2) unless it is unlocked. Unsaved work will be lost.</translation>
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
    <message>
        <source>This session has been locked too long: it ends in %1 s. Unsaved work will be lost. Unlock it to stay.</source>
        <extracomment>Countdown window of the locked limit; %1 is the seconds left</extracomment>
        <translation>This session has been locked too long: it ends in %1 s. Unsaved work will be lost. Unlock it to stay.</translation>
    </message>
</context>
<context>
    <name>time</name>
    <message numerus="yes">
        <source>in %n minute(s)</source>
        <extracomment>Time until an end, two minutes or more; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>in %n minute</numerusform>
            <numerusform>in %n minutes</numerusform>
        </translation>
    </message>
    <message>
        <source>in %1 min %2 s</source>
        <extracomment>Time until an end under two minutes; %1 minutes, %2 seconds</extracomment>
        <translation>in %1 min %2 s</translation>
    </message>
    <message numerus="yes">
        <source>in %n second(s)</source>
        <extracomment>Time until an end under one minute; %n is the number of seconds</extracomment>
        <translation>
            <numerusform>in %n second</numerusform>
            <numerusform>in %n seconds</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notice</name>
    <message>
        <source>This session will be logged off at %1 (%2) for a planned logoff. Save your work.</source>
        <extracomment>Warning of a planned logoff; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>This session will be logged off at %1 (%2) for a planned logoff. Save your work.</translation>
    </message>
    <message>
        <source>The planned logoff at %1 is cancelled.</source>
        <extracomment>A planned logoff was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>The planned logoff at %1 is cancelled.</translation>
    </message>
    <message>
        <source>The computer will restart at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled restart; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>The computer will restart at %1 (%2): this session will be logged off then. Save your work.</translation>
    </message>
    <message>
        <source>The computer will shut down at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled shutdown (power off); %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>The computer will shut down at %1 (%2): this session will be logged off then. Save your work.</translation>
    </message>
    <message>
        <source>The restart of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled restart was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>The restart of the computer at %1 is cancelled.</translation>
    </message>
    <message>
        <source>The shutdown of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled shutdown was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>The shutdown of the computer at %1 is cancelled.</translation>
    </message>
    <message>
        <source>Extending the session is not allowed on this computer.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Extending the session is not allowed on this computer.</translation>
    </message>
    <message>
        <source>This session has no maximum length.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>This session has no maximum length.</translation>
    </message>
    <message>
        <source>No more extensions are left for this session.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>No more extensions are left for this session.</translation>
    </message>
    <message>
        <source>The service cannot tell which login session this is, so it cannot extend it.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>The service cannot tell which login session this is, so it cannot extend it.</translation>
    </message>
    <message>
        <source>The service cannot keep more time just now; try again later.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>The service cannot keep more time just now; try again later.</translation>
    </message>
</context>
</TS>
