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
</TS>
