<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es" sourcelanguage="en">
<context>
    <name>agent</name>
    <message>
        <source>Online</source>
        <extracomment>Tray tooltip after the product name while the service link is up</extracomment>
        <translation>Conectado</translation>
    </message>
    <message>
        <source>Offline</source>
        <extracomment>Tray tooltip after the product name while the service link is down</extracomment>
        <translation>Desconectado</translation>
    </message>
    <message>
        <source>About</source>
        <extracomment>The one entry of the tray icon&apos;s context menu</extracomment>
        <translation>Acerca de</translation>
    </message>
    <message>
        <source>Show the message to confirm</source>
        <extracomment>Tray menu entry, present while a message waits for the user to confirm reading it</extracomment>
        <translation>Mostrar el mensaje por confirmar</translation>
    </message>
</context>
<context>
    <name>appl_about</name>
    <message>
        <source>About</source>
        <extracomment>Title of the About window</extracomment>
        <translation>Acerca de</translation>
    </message>
    <message>
        <source>Name</source>
        <extracomment>Label before the product name</extracomment>
        <translation>Nombre</translation>
    </message>
    <message>
        <source>Version</source>
        <extracomment>Label before the version number</extracomment>
        <translation>Versión</translation>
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
        <translation>Advertencia</translation>
    </message>
    <message>
        <source>Information</source>
        <extracomment>Title of any other service message</extracomment>
        <translation>Información</translation>
    </message>
    <message>
        <source>I have read this</source>
        <extracomment>Button of a message that asks the user to confirm reading it</extracomment>
        <translation>He leído esto</translation>
    </message>
    <message numerus="yes">
        <source>%n more message(s) after this one</source>
        <extracomment>Line under a message while others wait behind it; %n is their number</extracomment>
        <translation>
            <numerusform>%n mensaje más después de este</numerusform>
            <numerusform>%n mensajes más después de este</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notify</name>
    <message>
        <source>Your session will end soon</source>
        <extracomment>Title of the desktop notification shown when the idle limit is close</extracomment>
        <translation>Su sesión terminará pronto</translation>
    </message>
    <message>
        <source>Session time almost over</source>
        <extracomment>Title of the desktop notification shown when the maximum session length is close</extracomment>
        <translation>El tiempo de sesión casi se ha agotado</translation>
    </message>
    <message>
        <source>No more time</source>
        <extracomment>Title of the notice shown when the request for more time was refused; the body is the service&apos;s reason</extracomment>
        <translation>No hay más tiempo</translation>
    </message>
    <message>
        <source>You have been inactive for too long. Your session will end at %1 (%2) unless you resume working. Save your work.</source>
        <extracomment>Body of the idle notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>Ha estado inactivo demasiado tiempo. Su sesión terminará a las %1 (%2) si no sigue trabajando. Guarde su trabajo.</translation>
    </message>
    <message>
        <source>Your session reaches its maximum length and will end at %1 (%2). Save your work now.</source>
        <extracomment>Body of the session notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>Su sesión alcanza su duración máxima y terminará a las %1 (%2). Guarde ahora su trabajo.</translation>
    </message>
    <message numerus="yes">
        <source>%n more minute(s)</source>
        <extracomment>Label of the action and button that ask for more time; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>%n minuto más</numerusform>
            <numerusform>%n minutos más</numerusform>
        </translation>
    </message>
    <message>
        <source>Screen lock</source>
        <extracomment>Title of the desktop notification shown shortly before the idle session is locked</extracomment>
        <translation>Bloqueo de pantalla</translation>
    </message>
    <message>
        <source>The screen will be locked in %1 seconds.</source>
        <extracomment>Body of the notification before the idle lock; %1 is a number of seconds</extracomment>
        <translation>La pantalla se bloqueará en %1 segundos.</translation>
    </message>
    <message>
        <source>A session locked for more than %1 minutes is ended; unsaved work is lost.</source>
        <extracomment>Added to the lock notification when a locked session has a limit; %1 is a number of minutes</extracomment>
        <translation>Una sesión bloqueada durante más de %1 minutos se cierra; el trabajo no guardado se pierde.</translation>
    </message>
    <message>
        <source>Locked session will end</source>
        <extracomment>Title of the desktop notification before a session locked too long is ended</extracomment>
        <translation>La sesión bloqueada va a terminar</translation>
    </message>
    <message>
        <source>This session has been locked for a long time and will end at %1 (%2) unless it is unlocked. Unsaved work will be lost.</source>
        <extracomment>Body of that notification; %1 is the end time (HH:MM), %2 the time left</extracomment>
        <translation>Esta sesión lleva mucho tiempo bloqueada y terminará a las %1 (%2) si no se desbloquea. El trabajo no guardado se perderá.</translation>
    </message>
</context>
<context>
    <name>countdown</name>
    <message>
        <source>You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.</source>
        <extracomment>Countdown window of the idle limit; %1 is the seconds left</extracomment>
        <translation>Ha estado inactivo: su sesión termina en %1 s. El trabajo no guardado se perderá. Mueva el ratón o pulse una tecla para continuar.</translation>
    </message>
    <message>
        <source>Your session ends in %1 s. Unsaved work will be lost.</source>
        <extracomment>Countdown window of the maximum session; %1 is the seconds left</extracomment>
        <translation>Su sesión termina en %1 s. El trabajo no guardado se perderá.</translation>
    </message>
    <message>
        <source>This session has been locked too long: it ends in %1 s. Unsaved work will be lost. Unlock it to stay.</source>
        <extracomment>Countdown window of the locked limit; %1 is the seconds left</extracomment>
        <translation>Esta sesión lleva demasiado tiempo bloqueada: termina en %1 s. El trabajo no guardado se perderá. Desbloquéela para seguir.</translation>
    </message>
</context>
<context>
    <name>time</name>
    <message numerus="yes">
        <source>in %n minute(s)</source>
        <extracomment>Time until an end, two minutes or more; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>en %n minuto</numerusform>
            <numerusform>en %n minutos</numerusform>
        </translation>
    </message>
    <message>
        <source>in %1 min %2 s</source>
        <extracomment>Time until an end under two minutes; %1 minutes, %2 seconds</extracomment>
        <translation>en %1 min %2 s</translation>
    </message>
    <message numerus="yes">
        <source>in %n second(s)</source>
        <extracomment>Time until an end under one minute; %n is the number of seconds</extracomment>
        <translation>
            <numerusform>en %n segundo</numerusform>
            <numerusform>en %n segundos</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notice</name>
    <message>
        <source>This session will be logged off at %1 (%2) for a planned logoff. Save your work.</source>
        <extracomment>Warning of a planned logoff; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>Esta sesión se cerrará a las %1 (%2) por un cierre de sesión programado. Guarde su trabajo.</translation>
    </message>
    <message>
        <source>The planned logoff at %1 is cancelled.</source>
        <extracomment>A planned logoff was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>El cierre de sesión programado de las %1 se ha cancelado.</translation>
    </message>
    <message>
        <source>The computer will restart at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled restart; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>El equipo se reiniciará a las %1 (%2): esta sesión se cerrará entonces. Guarde su trabajo.</translation>
    </message>
    <message>
        <source>The computer will shut down at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled shutdown (power off); %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>El equipo se apagará a las %1 (%2): esta sesión se cerrará entonces. Guarde su trabajo.</translation>
    </message>
    <message>
        <source>The restart of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled restart was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>El reinicio del equipo de las %1 se ha cancelado.</translation>
    </message>
    <message>
        <source>The shutdown of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled shutdown was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>El apagado del equipo de las %1 se ha cancelado.</translation>
    </message>
    <message>
        <source>Extending the session is not allowed on this computer.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>En este equipo no se permite prolongar la sesión.</translation>
    </message>
    <message>
        <source>This session has no maximum length.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Esta sesión no tiene duración máxima.</translation>
    </message>
    <message>
        <source>No more extensions are left for this session.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>No quedan más prórrogas para esta sesión.</translation>
    </message>
    <message>
        <source>The service cannot tell which login session this is, so it cannot extend it.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>El servicio no puede identificar esta sesión de inicio, así que no puede ampliarla.</translation>
    </message>
    <message>
        <source>The service cannot keep more time just now; try again later.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>El servicio no puede guardar más tiempo en este momento; inténtelo más tarde.</translation>
    </message>
</context>
</TS>
