<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt" sourcelanguage="en">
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
        <extracomment>The one entry of the tray icon's context menu</extracomment>
        <translation>Sobre</translation>
    </message>
</context>
<context>
    <name>appl_about</name>
    <message>
        <source>About</source>
        <extracomment>Title of the About window</extracomment>
        <translation>Sobre</translation>
    </message>
    <message>
        <source>Name</source>
        <extracomment>Label before the product name</extracomment>
        <translation>Nome</translation>
    </message>
    <message>
        <source>Version</source>
        <extracomment>Label before the version number</extracomment>
        <translation>Versão</translation>
    </message>
</context>
<context>
    <name>msgDialog</name>
    <message>
        <source>Error</source>
        <extracomment>Title of a service message of level error</extracomment>
        <translation>Erro</translation>
    </message>
    <message>
        <source>Warning</source>
        <extracomment>Title of a service message of level warning</extracomment>
        <translation>Aviso</translation>
    </message>
    <message>
        <source>Information</source>
        <extracomment>Title of any other service message</extracomment>
        <translation>Informação</translation>
    </message>
</context>
<context>
    <name>notify</name>
    <message>
        <source>Your session will end soon</source>
        <extracomment>Title of the desktop notification shown when the idle limit is close</extracomment>
        <translation>A sua sessão vai terminar em breve</translation>
    </message>
    <message>
        <source>You have been inactive for too long. Your session will end at %1 (in %2 min) unless you resume working. Save your work.</source>
        <extracomment>Body of the idle notification; %1 is the end time (HH:MM), %2 the minutes until then</extracomment>
        <translation>Esteve inativo durante demasiado tempo. A sua sessão termina às %1 (dentro de %2 min) se não retomar o trabalho. Guarde o seu trabalho.</translation>
    </message>
    <message>
        <source>Session time almost over</source>
        <extracomment>Title of the desktop notification shown when the maximum session length is close</extracomment>
        <translation>Tempo de sessão quase esgotado</translation>
    </message>
    <message>
        <source>Your session reaches its maximum length and will end at %1 (in %2 min). Save your work now.</source>
        <extracomment>Body of the session notification; %1 is the end time (HH:MM), %2 the minutes until then</extracomment>
        <translation>A sua sessão atinge a duração máxima e termina às %1 (dentro de %2 min). Guarde já o seu trabalho.</translation>
    </message>
    <message>
        <source>%1 more minutes</source>
        <extracomment>Label of the action and button that ask for more time; %1 is the number of minutes</extracomment>
        <translation>Mais %1 minutos</translation>
    </message>
    <message>
        <source>No more time</source>
        <extracomment>Title of the notice shown when the request for more time was refused; the body is the service's reason</extracomment>
        <translation>Sem mais tempo</translation>
    </message>
</context>
<context>
    <name>countdown</name>
    <message>
        <source>You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.</source>
        <extracomment>Countdown window of the idle limit; %1 is the seconds left</extracomment>
        <translation>Esteve inativo: a sua sessão termina em %1 s. O trabalho não guardado será perdido. Mova o rato ou prima uma tecla para continuar.</translation>
    </message>
    <message>
        <source>Your session ends in %1 s. Unsaved work will be lost.</source>
        <extracomment>Countdown window of the maximum session; %1 is the seconds left</extracomment>
        <translation>A sua sessão termina em %1 s. O trabalho não guardado será perdido.</translation>
    </message>
</context>
</TS>
